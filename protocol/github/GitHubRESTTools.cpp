#include "protocol/github/GitHubREST.hpp"

#include <algorithm>
#include <exception>

#include "protocol/wire/UnicodeText.hpp"

namespace velto::GitHubREST {
namespace {

constexpr std::size_t kListedRepositories = 30;

const Json& field(const Json& object, std::string_view key) {
    static const Json absent;
    if (!object.is_object()) return absent;
    const auto found = object.find(key);
    return found == object.end() ? absent : *found;
}

std::optional<std::string> text(const Json& object, std::string_view key) {
    const Json& value = field(object, key);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::string trimmedText(const Json& object, std::string_view key) {
    return UnicodeText::trimmed(text(object, key).value_or(""));
}

// GitHub's own name characters: letters, digits, "-", "_" and ".". Anything
// else ("..", "?", "#", "%", a blank, another "/") would make the path
// mean a different endpoint than the tool asked for.
bool isGitHubName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

void requireOwnerAndName(const std::string& repo) {
    const auto slash = repo.find('/');
    if (slash == std::string::npos || !isGitHubName(std::string_view(repo).substr(0, slash)) ||
        !isGitHubName(std::string_view(repo).substr(slash + 1))) {
        throw GitHubError("Bad GitHub path");
    }
}

void requireOrganisation(const std::string& org) {
    if (!isGitHubName(org)) throw GitHubError("Bad GitHub path");
}

ToolResult success(std::string text) { return {std::move(text), false}; }
ToolResult failure(std::string text) { return {std::move(text), true}; }

ToolResult whoami(const std::string& token, const Connection& connection) {
    const Json user = requestObject(token, "GET", "/user", std::nullopt, connection);
    std::string answer = "login=" + text(user, "login").value_or("?");
    if (const auto name = text(user, "name"); name && !name->empty()) answer += " name=" + *name;
    return success(answer);
}

ToolResult listRepos(const Json& arguments, const std::string& token, const Connection& connection) {
    const std::string org = trimmedText(arguments, "org");
    if (!org.empty()) requireOrganisation(org);
    const std::string path = org.empty() ? "/user/repos?per_page=30&sort=updated"
                                         : "/orgs/" + org + "/repos?per_page=30&sort=updated";
    const Json list = parseJSON(request(token, "GET", path, std::nullopt, connection));
    if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const Json& e) { return e.is_object(); })) {
        return failure("Unexpected GitHub list payload");
    }
    std::string lines;
    const std::size_t count = std::min(list.size(), kListedRepositories);
    for (std::size_t i = 0; i < count; ++i) {
        const auto fullName = text(list[i], "full_name");
        if (!fullName) continue;
        const bool isPrivate = field(list[i], "private") == Json(true);
        if (!lines.empty()) lines += "\n";
        lines += "- " + *fullName + " (" + (isPrivate ? "private" : "public") + ") " +
                 text(list[i], "html_url").value_or("");
    }
    return success(lines.empty() ? "(no repos)" : lines);
}

ToolResult createRepo(const Json& arguments, const std::string& token, const Connection& connection) {
    const std::string name = trimmedText(arguments, "name");
    if (name.empty()) return failure("Provide name");
    const std::string org = trimmedText(arguments, "org");
    if (!org.empty()) requireOrganisation(org);
    Json body = {{"name", name},
                 {"private", boolValue(field(arguments, "private"), true)},
                 {"auto_init", boolValue(field(arguments, "auto_init"), false)}};
    if (const auto description = text(arguments, "description"); description && !description->empty()) {
        body["description"] = *description;
    }
    const Json reply =
        requestObject(token, "POST", org.empty() ? "/user/repos" : "/orgs/" + org + "/repos", body, connection);
    return success("Created " + text(reply, "full_name").value_or(name) + "\nhtml: " +
                   text(reply, "html_url").value_or("") + "\nhttps: " + text(reply, "clone_url").value_or("") +
                   "\nssh: " + text(reply, "ssh_url").value_or(""));
}

std::string numbered(const Json& reply) {
    return std::to_string(intValue(field(reply, "number")).value_or(0)) + " " + text(reply, "html_url").value_or("");
}

ToolResult createIssue(const Json& arguments, const std::string& token, const Connection& connection) {
    const std::string repo = trimmedText(arguments, "repo");
    const std::string title = trimmedText(arguments, "title");
    if (repo.empty() || title.empty()) return failure("Provide repo (owner/name) and title");
    requireOwnerAndName(repo);
    Json body = {{"title", title}};
    if (const auto given = text(arguments, "body")) body["body"] = *given;
    const Json reply = requestObject(token, "POST", "/repos/" + repo + "/issues", body, connection);
    return success("Opened issue #" + numbered(reply));
}

ToolResult createPR(const Json& arguments, const std::string& token, const Connection& connection) {
    const std::string repo = trimmedText(arguments, "repo");
    const std::string title = trimmedText(arguments, "title");
    const std::string head = trimmedText(arguments, "head");
    if (repo.empty() || title.empty() || head.empty()) return failure("Provide repo, title, and head branch");
    requireOwnerAndName(repo);
    const auto base = text(arguments, "base");
    Json body = {{"title", title}, {"head", head}, {"base", base ? UnicodeText::trimmed(*base) : "main"}};
    if (const auto given = text(arguments, "body")) body["body"] = *given;
    const Json reply = requestObject(token, "POST", "/repos/" + repo + "/pulls", body, connection);
    return success("Opened PR #" + numbered(reply));
}

ToolResult createGist(const Json& arguments, const std::string& token, const Connection& connection) {
    const auto content = text(arguments, "content");
    if (!content || content->empty()) return failure("Provide content");
    const auto filename = text(arguments, "filename");
    Json files = Json::object();
    files[filename ? UnicodeText::trimmed(*filename) : "snippet.txt"] = Json{{"content", *content}};
    const Json body = {{"description", text(arguments, "description").value_or("Velto gist")},
                       {"public", boolValue(field(arguments, "public"), false)},
                       {"files", std::move(files)}};
    const Json reply = requestObject(token, "POST", "/gists", body, connection);
    return success("Created gist " + text(reply, "html_url").value_or(""));
}

ToolResult dispatch(const std::string& name, const Json& arguments, const std::string& token,
                    const Connection& connection) {
    if (name == "github_whoami") return whoami(token, connection);
    if (name == "github_list_repos") return listRepos(arguments, token, connection);
    if (name == "github_create_repo") return createRepo(arguments, token, connection);
    if (name == "github_create_issue") return createIssue(arguments, token, connection);
    if (name == "github_create_pr") return createPR(arguments, token, connection);
    if (name == "github_create_gist") return createGist(arguments, token, connection);
    return failure("Unknown GitHub tool: " + name);
}

}  // namespace

ToolResult runTool(const std::string& name, const Json& arguments, const std::optional<std::string>& token,
                   const Connection& connection) {
    const std::string trimmedToken = UnicodeText::trimmed(token.value_or(""));
    if (trimmedToken.empty()) {
        return failure("GitHub is not connected. Settings → GitHub: Sign in with GitHub, or paste a PAT.");
    }
    try {
        return dispatch(name, arguments, trimmedToken, connection);
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

}  // namespace velto::GitHubREST
