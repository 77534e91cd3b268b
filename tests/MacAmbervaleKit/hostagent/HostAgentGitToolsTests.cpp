#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "MacAmbervaleKit/hostagent/HostAgentGitTools.hpp"
#include "support/TestSupport.hpp"
#include "tests/support/ScratchDir.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// git's identity comes from the repository alone, never from the machine.
HostAgentShell::Options isolatedGit(const fs::path& home) {
    HostAgentShell::Options options;
    options.startEnvironment = [home] {
        return HostAgentShell::Environment{{"HOME", home.string()},
                                           {"GIT_CONFIG_NOSYSTEM", "1"},
                                           {"PATH", "/usr/bin:/bin"}};
    };
    return options;
}

class HostAgentGitToolsTests : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(ws());
        fs::create_directories(home());
    }

    fs::path ws() const { return dir_.path() / "Projects" / "ws"; }
    fs::path home() const { return dir_.path() / "home"; }
    HostAgentToolContext context(std::optional<std::string> token = std::nullopt) const {
        return {.workspaceRoot = ws(), .projectsRoot = dir_.path() / "Projects", .githubToken = std::move(token)};
    }
    HostAgentToolResult shell(const std::string& command) {
        return shell_.runShell(command, ws(), {}, std::nullopt, {});
    }

    ScratchDir dir_;
    HostAgentShell shell_{isolatedGit(home())};
    HostAgentGitTools git_{shell_};
};

HostAgentArguments args(const Json& json) { return HostAgentArguments(json.dump()); }

TEST_F(HostAgentGitToolsTests, InitCommitStatusAndCheckout) {
    EXPECT_FALSE(git_.init(args({{"path", "missing"}}), context()).isError);
    EXPECT_TRUE(fs::exists(ws() / ".git"));
    EXPECT_EQ(git_.commit(args({{"message", "empty"}}), context()), (HostAgentToolResult{"(nothing to commit)\n", false}));
    std::ofstream(ws() / "a.txt") << "a";
    EXPECT_FALSE(git_.commit(args({{"message", "it's first"}}), context()).isError);
    EXPECT_EQ(shell("git log -1 --format='%an <%ae> %s'").text,
              std::string(HostAgentGitTools::fallbackName) + " <" + HostAgentGitTools::fallbackEmail + "> it's first\n");
    shell("git config user.name Ann && git config user.email ann@example.invalid");
    std::ofstream(ws() / "b.txt") << "b";
    EXPECT_FALSE(git_.commit(args({{"message", "second"}}), context()).isError);
    EXPECT_EQ(shell("git log -1 --format='%an'").text, "Ann\n");
    EXPECT_FALSE(git_.checkout(args({{"branch", "feature"}, {"create", "yes"}}), context()).isError);
    const auto status = git_.status(args({{"path", "/etc"}}), context());
    EXPECT_TRUE(status.text.starts_with("## feature")) << status.text;
    EXPECT_EQ(git_.commit(args(Json::object()), context()), (HostAgentToolResult{"Provide message", true}));
    EXPECT_EQ(git_.checkout(args(Json::object()), context()), (HostAgentToolResult{"Provide branch", true}));
}

TEST_F(HostAgentGitToolsTests, OptionLikeValuesRunNothing) {
    const std::string marker = (dir_.path() / "ran").string();
    struct Case {
        std::function<HostAgentToolResult()> call;
        std::string value;
    };
    const std::string upload = "--upload-pack=touch " + marker;
    const std::vector<Case> cases{
        {[&] { return git_.clone(args({{"url", upload}, {"dest", "x"}}), context()); }, upload},
        {[&] { return git_.clone(args({{"url", "u"}, {"dest", "-x"}}), context()); }, "-x"},
        {[&] { return git_.push(args({{"remote", upload}}), context()); }, upload},
        {[&] { return git_.push(args({{"branch", " -f"}}), context()); }, "-f"},
        {[&] { return git_.checkout(args({{"branch", "--orphan"}}), context()); }, "--orphan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), (HostAgentToolResult{"Refusing an option-like value: " + c.value, true}));
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(git_.clone(args({{"url", "u"}, {"dest", "/etc/x"}}), context()),
              (HostAgentToolResult{"Path escapes workspace: /etc/x", true}));
}

TEST_F(HostAgentGitToolsTests, TheTokenHeaderIsOnlyForTheConfiguredOrigin) {
    EXPECT_TRUE(git_.gitAuthEnvironment(std::nullopt).empty());
    EXPECT_TRUE(git_.gitAuthEnvironment(std::string()).empty());
    const auto environment = HostAgentGitTools(shell_, "https://github.example/").gitAuthEnvironment(" tok ");
    EXPECT_EQ(environment.at("GIT_CONFIG_KEY_0"), "http.https://github.example/.extraHeader");
    EXPECT_EQ(environment.at("GIT_CONFIG_VALUE_0"), "Authorization: Bearer  tok ");
    EXPECT_EQ(environment.at("GIT_TERMINAL_PROMPT"), "0");
}

// A smart-HTTP stand-in on 127.0.0.1 that records the Authorization headers it receives.
class GitStandIn {
public:
    GitStandIn(const fs::path& root, const fs::path& log) {
        const std::string command = "/usr/bin/python3 " + std::string(VELTO_SOURCE_DIR) +
                                    "/tests/MacAmbervaleKit/hostagent/git_http_standin.py '" + root.string() + "' '" +
                                    log.string() + "'";
        pipe_ = ::popen(command.c_str(), "r");
        // The first line says it listens.
        if (pipe_ && ::fscanf(pipe_, "%d %d", &port_, &pid_) != 2) pid_ = 0;
    }
    ~GitStandIn() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        if (pipe_) ::pclose(pipe_);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    FILE* pipe_ = nullptr;
    int port_ = 0;
    pid_t pid_ = 0;
};

TEST_F(HostAgentGitToolsTests, CloneAndPushSendTheTokenToTheGitHubOriginOnly) {
    const fs::path served = dir_.path() / "served";
    const fs::path log = dir_.path() / "auth.log";
    fs::create_directories(served);
    ASSERT_FALSE(shell_.runShell("git init -q --bare repo.git && git init -q src && cd src && echo x > f && git add f"
                                 " && git -c user.name=T -c user.email=t@t.invalid commit -qm one"
                                 " && git push -q ../repo.git HEAD:refs/heads/main"
                                 " && git -C ../repo.git symbolic-ref HEAD refs/heads/main",
                                 served, {}, std::nullopt, {})
                     .isError);
    GitStandIn standIn(served, log);
    const HostAgentGitTools toGitHub(shell_, standIn.origin());
    const auto cloned = toGitHub.clone(args({{"url", standIn.origin() + "repo.git"}, {"dest", "repos/app"}}),
                                       context("secret-token"));
    ASSERT_FALSE(cloned.isError) << cloned.text;
    EXPECT_TRUE(fs::exists(ws() / "repos/app/f"));
    EXPECT_NE(readFile(log).find("Bearer secret-token"), std::string::npos);

    std::ofstream(ws() / "repos/app/g") << "g";
    ASSERT_FALSE(toGitHub.commit(args({{"message", "two"}, {"path", "repos/app"}}), context()).isError);
    fs::remove(log);
    const auto pushed = toGitHub.push(args({{"path", " repos/app "}}), context("secret-token"));
    EXPECT_FALSE(pushed.isError) << pushed.text;
    EXPECT_NE(readFile(log).find("Bearer secret-token"), std::string::npos);

    // Elsewhere than the GitHub origin the token is never sent.
    fs::remove(log);
    const auto elsewhere = git_.clone(args({{"url", standIn.origin() + "repo.git"}, {"dest", "other"}}),
                                      context("secret-token"));
    ASSERT_FALSE(elsewhere.isError) << elsewhere.text;
    EXPECT_EQ(readFile(log).find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace velto::test
