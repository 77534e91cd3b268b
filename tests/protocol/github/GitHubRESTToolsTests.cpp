#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/github/GitHubREST.hpp"
#include "protocol/github/GitHubStandIn.hpp"

namespace velto {
namespace {

using GitHubREST::ToolResult;

const std::string kToken = "ghp_secret123";

class GitHubRESTTools : public ::testing::Test {
protected:
    GitHubRESTTools() {
        connection.apiOrigin = standIn.origin();
        connection.client = std::make_shared<const HTTPClient>(HTTPClient::Options{standIn.caFile()});
    }

    ToolResult run(const std::string& name, const Json& arguments, std::optional<std::string> token = kToken) {
        return GitHubREST::runTool(name, arguments, token, connection);
    }

    void reply(const std::string& route, int status, const std::string& body) {
        standIn.script(route, Json::array({{{"status", status}, {"body", body}}}));
    }

    // The header names and values the stand-in received, Host left out.
    static std::vector<std::pair<std::string, std::string>> headersOf(const Json& request) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& header : request["headers"]) {
            if (header[0] != "Host") out.emplace_back(header[0], header[1]);
        }
        return out;
    }

    test::GitHubStandIn standIn;
    GitHubREST::Connection connection;
};

struct ToolCase {
    const char* tool;
    Json arguments;
    const char* method;
    const char* path;
    Json body;  // null: no body sent
    const char* replyBody;
    ToolResult expected;
};

TEST_F(GitHubRESTTools, EachToolSendsOneExactRequestAndAnswersFromTheReply) {
    const ToolCase cases[] = {
        {"github_whoami", Json::object(), "GET", "/user", nullptr, R"({"login":"octo","name":"Octo Cat"})",
         {"login=octo name=Octo Cat", false}},
        {"github_whoami", Json::object(), "GET", "/user", nullptr, R"({"name":""})", {"login=?", false}},
        {"github_list_repos", {{"org", "  "}}, "GET", "/user/repos?per_page=30&sort=updated", nullptr,
         R"([{"full_name":"o/a","private":true,"html_url":"https://h/o/a"},{"full_name":"o/b","private":"yes"},{"name":"x"}])",
         {"- o/a (private) https://h/o/a\n- o/b (public) ", false}},
        {"github_list_repos", {{"org", " acme "}}, "GET", "/orgs/acme/repos?per_page=30&sort=updated", nullptr,
         R"([{"name":"no full name"}])", {"(no repos)", false}},
        {"github_list_repos", Json::object(), "GET", "/user/repos?per_page=30&sort=updated", nullptr,
         R"({"full_name":"o/a"})", {"Unexpected GitHub list payload", true}},
        {"github_create_repo", {{"name", " tool "}, {"description", "A tool"}}, "POST", "/user/repos",
         {{"name", "tool"}, {"private", true}, {"auto_init", false}, {"description", "A tool"}},
         R"({"full_name":"o/tool","html_url":"H","clone_url":"C","ssh_url":"S"})",
         {"Created o/tool\nhtml: H\nhttps: C\nssh: S", false}},
        {"github_create_repo", {{"name", "t"}, {"private", "maybe"}, {"auto_init", 1}, {"description", ""}, {"org", "acme"}},
         "POST", "/orgs/acme/repos", {{"name", "t"}, {"private", false}, {"auto_init", true}}, R"({})",
         {"Created t\nhtml: \nhttps: \nssh: ", false}},
        {"github_create_repo", {{"name", "t"}, {"private", 0}}, "POST", "/user/repos",
         {{"name", "t"}, {"private", false}, {"auto_init", false}}, R"({"full_name":"o/t"})",
         {"Created o/t\nhtml: \nhttps: \nssh: ", false}},
        {"github_create_issue", {{"repo", " o/r "}, {"title", " Bug "}, {"body", ""}}, "POST", "/repos/o/r/issues",
         {{"title", "Bug"}, {"body", ""}}, R"({"number":12,"html_url":"https://h/o/r/issues/12"})",
         {"Opened issue #12 https://h/o/r/issues/12", false}},
        {"github_create_issue", {{"repo", "o/r"}, {"title", "T"}}, "POST", "/repos/o/r/issues", {{"title", "T"}},
         R"({"html_url":"U"})", {"Opened issue #0 U", false}},
        {"github_create_pr", {{"repo", "o/r"}, {"title", "T"}, {"head", " feat "}, {"body", " b "}}, "POST",
         "/repos/o/r/pulls", {{"title", "T"}, {"head", "feat"}, {"base", "main"}, {"body", " b "}},
         R"({"number":"7","html_url":"P"})", {"Opened PR #7 P", false}},
        {"github_create_pr", {{"repo", "o/r"}, {"title", "T"}, {"head", "f"}, {"base", "  "}}, "POST", "/repos/o/r/pulls",
         {{"title", "T"}, {"head", "f"}, {"base", ""}}, R"({"number":3.0,"html_url":"P"})", {"Opened PR #3 P", false}},
        {"github_create_gist", {{"content", " x\n"}}, "POST", "/gists",
         {{"description", "Velto gist"}, {"public", false}, {"files", {{"snippet.txt", {{"content", " x\n"}}}}}},
         R"({"html_url":"G"})", {"Created gist G", false}},
        {"github_create_gist", {{"content", "y"}, {"filename", " a.md "}, {"description", ""}, {"public", "TRUE"}},
         "POST", "/gists", {{"description", ""}, {"public", true}, {"files", {{"a.md", {{"content", "y"}}}}}},
         R"({})", {"Created gist ", false}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        reply(std::string(c.method) + " " + c.path, c.method == std::string("POST") ? 201 : 200, c.replyBody);
        EXPECT_EQ(run(c.tool, c.arguments, "  " + kToken + "\n"), c.expected) << c.tool << " " << c.arguments;
        const Json requests = standIn.requests();
        ASSERT_EQ(requests.size(), i + 1) << c.tool;
        const Json& sent = requests.back();
        EXPECT_EQ(sent["method"], c.method) << c.tool;
        EXPECT_EQ(sent["path"], c.path) << c.tool;
        std::vector<std::pair<std::string, std::string>> expectedHeaders{
            {"Accept", "application/vnd.github+json"},
            {"Authorization", "Bearer " + kToken},
            {"X-GitHub-Api-Version", "2022-11-28"},
            {"User-Agent", "Velto/0.4"}};
        if (c.body.is_null()) {
            EXPECT_EQ(sent["body"], "") << c.tool;
        } else {
            expectedHeaders.emplace_back("Content-Type", "application/json");
            expectedHeaders.emplace_back("Content-Length", std::to_string(sent["body"].get<std::string>().size()));
            EXPECT_EQ(parseJSON(sent["body"].get<std::string>()), c.body) << c.tool;
        }
        EXPECT_EQ(headersOf(sent), expectedHeaders) << c.tool;
    }
}

TEST_F(GitHubRESTTools, WithoutATokenOrWithBadInputNothingIsSent) {
    const struct {
        const char* tool;
        Json arguments;
        std::optional<std::string> token;
        const char* message;
    } cases[] = {
        {"github_whoami", Json::object(), std::nullopt,
         "GitHub is not connected. Settings → GitHub: Sign in with GitHub, or paste a PAT."},
        {"github_nonsense", Json::object(), " \n",
         "GitHub is not connected. Settings → GitHub: Sign in with GitHub, or paste a PAT."},
        {"github_nonsense", Json::object(), kToken, "Unknown GitHub tool: github_nonsense"},
        {"github_create_repo", {{"name", "  "}}, kToken, "Provide name"},
        {"github_create_issue", {{"repo", "o/r"}, {"title", 5}}, kToken, "Provide repo (owner/name) and title"},
        {"github_create_pr", {{"repo", "o/r"}, {"title", "T"}}, kToken, "Provide repo, title, and head branch"},
        {"github_create_gist", {{"content", ""}}, kToken, "Provide content"},
        {"github_create_gist", {{"content", 3}}, kToken, "Provide content"},
        {"github_create_issue", {{"repo", "o/../x"}, {"title", "T"}}, kToken, "Bad GitHub path"},
        {"github_create_issue", {{"repo", "../user"}, {"title", "T"}}, kToken, "Bad GitHub path"},
        {"github_create_issue", {{"repo", "o/r?x=1"}, {"title", "T"}}, kToken, "Bad GitHub path"},
        {"github_create_issue", {{"repo", "o/r#f"}, {"title", "T"}}, kToken, "Bad GitHub path"},
        {"github_create_pr", {{"repo", "o/r%2F"}, {"title", "T"}, {"head", "h"}}, kToken, "Bad GitHub path"},
        {"github_create_pr", {{"repo", "o/r x"}, {"title", "T"}, {"head", "h"}}, kToken, "Bad GitHub path"},
        {"github_create_pr", {{"repo", "o/r/pulls"}, {"title", "T"}, {"head", "h"}}, kToken, "Bad GitHub path"},
        {"github_create_issue", {{"repo", "justname"}, {"title", "T"}}, kToken, "Bad GitHub path"},
        {"github_list_repos", {{"org", "acme/../../user"}}, kToken, "Bad GitHub path"},
        {"github_list_repos", {{"org", ".."}}, kToken, "Bad GitHub path"},
        {"github_create_repo", {{"name", "n"}, {"org", "a?b"}}, kToken, "Bad GitHub path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.tool, c.arguments, c.token), (ToolResult{c.message, true})) << c.tool << " " << c.arguments;
    }
    EXPECT_EQ(standIn.requests().size(), 0u);
}

TEST_F(GitHubRESTTools, AListingOf31RepositoriesPrints30Lines) {
    Json repos = Json::array();
    for (int i = 1; i <= 31; ++i) {
        repos.push_back({{"full_name", "o/r" + std::to_string(i)}, {"private", false}, {"html_url", "u"}});
    }
    reply("GET /user/repos?per_page=30&sort=updated", 200, repos.dump());
    const ToolResult result = run("github_list_repos", Json::object());
    ASSERT_FALSE(result.isError) << result.text;
    EXPECT_EQ(std::count(result.text.begin(), result.text.end(), '\n'), 29);
    EXPECT_TRUE(result.text.starts_with("- o/r1 (public) u\n"));
    EXPECT_TRUE(result.text.ends_with("\n- o/r30 (public) u"));
}

TEST_F(GitHubRESTTools, AFailedStatusShowsTheFirst2000BytesOfItsBody) {
    const std::string body = std::string(1999, 'e') + "X" + std::string(1000, 'z');
    reply("GET /user", 404, body);
    EXPECT_EQ(run("github_whoami", Json::object()),
              (ToolResult{"GitHub HTTP 404: " + std::string(1999, 'e') + "X", true}));
    // Bytes that are not UTF-8 leave the text empty rather than garbled.
    standIn.script("GET /user", Json::array({{{"status", 500}, {"body_hex", "ff41"}}}));
    EXPECT_EQ(run("github_whoami", Json::object()), (ToolResult{"GitHub HTTP 500: ", true}));
}

TEST_F(GitHubRESTTools, AnErrorObjectInASuccessfulReplyIsAnError) {
    const struct {
        const char* body;
        ToolResult expected;
    } cases[] = {
        {R"({"message":"Bad credentials","documentation_url":"https://docs"})", {"Bad credentials", true}},
        {R"({"message":"Validation Failed","errors":[]})", {"Validation Failed", true}},
        {R"({"message":"hello","login":"octo"})", {"login=octo", false}},
        {R"(["octo"])", {"GitHub returned a non-object payload", true}},
    };
    for (const auto& c : cases) {
        reply("GET /user", 200, c.body);
        EXPECT_EQ(run("github_whoami", Json::object()), c.expected) << c.body;
    }
    reply("GET /user", 200, "{not json");
    const ToolResult unreadable = run("github_whoami", Json::object());
    EXPECT_TRUE(unreadable.isError);
    EXPECT_FALSE(unreadable.text.empty());
}

TEST_F(GitHubRESTTools, TheTokenFollowsRedirectsOnlyWithinTheAPIOrigin) {
    standIn.script("GET /user", Json::array({{{"status", 307}, {"headers", {{"Location", "/user2"}}}}}));
    reply("GET /user2", 200, R"({"login":"moved"})");
    EXPECT_EQ(run("github_whoami", Json::object()), (ToolResult{"login=moved", false}));

    const std::string elsewhere = standIn.origin("untrusted") + "/user";
    standIn.script("GET /user", Json::array({{{"status", 302}, {"headers", {{"Location", elsewhere}}}}}));
    const ToolResult refused = run("github_whoami", Json::object());
    EXPECT_TRUE(refused.isError);
    EXPECT_TRUE(refused.text.find("another origin") != std::string::npos) << refused.text;
    for (const Json& request : standIn.requests()) EXPECT_EQ(request["listener"], "tls") << request;
}

TEST_F(GitHubRESTTools, ATransportFailureIsAnsweredWithItsDescription) {
    connection.client = std::make_shared<const HTTPClient>();  // the stand-in's authority is not trusted
    const ToolResult result = run("github_whoami", Json::object());
    EXPECT_TRUE(result.isError);
    EXPECT_FALSE(result.text.empty());
    EXPECT_EQ(standIn.requests().size(), 0u);
}

TEST_F(GitHubRESTTools, PlainHTTPOriginsWorkForLocalStandIns) {
    connection.apiOrigin = standIn.origin("plain");
    reply("GET /user", 200, R"({"login":"plain"})");
    EXPECT_EQ(run("github_whoami", Json::object()), (ToolResult{"login=plain", false}));
}

}  // namespace
}  // namespace velto
