#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "MacAmbervaleKit/hostagent/HostAgentShell.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/TeammateSandbox.hpp"
#include "protocol/wire/UnicodeText.hpp"
#include "tests/MacAmbervaleKit/hostagent/HostAgentTestSupport.hpp"
#include "tests/support/FakeTeamIsolation.hpp"
#include "tests/support/SandboxAvailability.hpp"
#include "tests/support/ScratchDir.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t readPid(const fs::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

class HostAgentShellTests : public ::testing::Test {
protected:
    // The login shell reads the profile of an empty home of the test's own
    // rather than that of whoever runs the tests, which may take seconds per
    // shell (version managers) and print or change anything.
    HostAgentToolResult run(const std::string& command, HostAgentShell::Options options = {}) {
        if (!options.startEnvironment) {
            options.startEnvironment = [home = home_.path()] {
                auto environment = ProcessRunner::inheritedEnvironment();
                environment["HOME"] = home.string();
                return environment;
            };
        }
        return HostAgentShell(std::move(options)).runShell(command, dir_.path(), {}, std::nullopt, {});
    }

    ScratchDir dir_;
    ScratchDir home_;
};

TEST_F(HostAgentShellTests, ResultsOfCommands) {
    struct Case {
        std::string command;
        std::string text;
        bool isError;
    };
    const std::vector<Case> cases{
        {"echo hi", "hi\n", false},
        {"echo a; echo b 1>&2", "a\n\nb\n", false},
        {"echo oops 1>&2; exit 2", "oops\n", true},
        {"exit 3", "exit 3", true},
        {"false", "exit 1", true},
        {"true", "(no output)", false},
        {"   ", "(no output)", false},
        {"printf '\\xff\\xfe'", "(no output)", false},
        {"echo \"$1|$0\"", "|bash\n", false},
        {"echo \"it's\" | tr a-z A-Z", "IT'S\n", false},
    };
    for (const auto& c : cases) {
        const auto result = run(c.command);
        EXPECT_EQ(result.text, c.text) << c.command;
        EXPECT_EQ(result.isError, c.isError) << c.command;
    }
}

TEST_F(HostAgentShellTests, RunTerminalRefusesAnEmptyCommand) {
    const HostAgentShell shell({});
    EXPECT_EQ(shell.runTerminal(HostAgentArguments("{}"), {.workspaceRoot = dir_.path()}),
              (HostAgentToolResult{"Empty command", true}));
}

TEST_F(HostAgentShellTests, KeepsTheLastCharactersCountingCombiningMarksOnce) {
    // 100000 characters, each an "e" with a combining acute accent.
    const auto result = run("yes $'e\\xcc\\x81' | head -n 100000 | tr -d '\\n'");
    std::string expected;
    for (int i = 0; i < 80000; ++i) expected += "e\xcc\x81";
    EXPECT_EQ(result.text, expected);
}

// The tail by counting every character of the text: what the result must equal.
std::string lastCharactersCountingAll(const std::string& text, std::size_t count) {
    const std::size_t total = UnicodeText::characterCount(text);
    if (total <= count) return text;
    return text.substr(UnicodeText::characterPrefix(text, total - count).size());
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(HostAgentShellLastCharactersTests, EqualsCountingTheWholeTextForEveryLimit) {
    const std::string acute = "e\xcc\x81";
    const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
    const std::string flag = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";
    const std::string halfFlag = "\xf0\x9f\x87\xa9";
    const std::string conjunct = "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7";  // ka, virama, ssa
    const std::vector<std::pair<std::string, std::string>> cases{
        {"empty", ""},
        {"shorter than any limit", "ab"},
        {"no line feed", acute + "x" + acute + family + "yz" + acute},
        {"combining marks on both sides of line feeds", "ab\n" + acute + "\n" + acute + acute + "\nc" + acute},
        {"a combining mark right after a line feed", "a\n\xcc\x81\xcc\x81" "b\n\xcc\x81"},
        {"emoji joiner sequences", family + "\n" + family + family + "\n" + family + "x"},
        {"a joiner before a line feed", family + "\xe2\x80\x8d\n" + family},
        {"regional indicators of odd count across lines", flag + halfFlag + "\n" + halfFlag + flag + "\n" + flag},
        {"conjuncts", conjunct + "\n" + conjunct + conjunct},
        {"CRLF", "a\r\nb" + acute + "\r\n\r\nc\r\n"},
        {"CR alone and line feeds at both ends", "\n\ra\r\r\nb\r\n"},
        {"invalid UTF-8 around line feeds", "\xff\n\xc3\n\x80\x80" + acute + "\n\xe2\x82"},
        {"a cut character at the start", "\x81\xcc\x81" "a\nb"},
    };
    for (const auto& [what, text] : cases) {
        const std::size_t characters = UnicodeText::characterCount(text);
        for (std::size_t count = 1; count <= characters + 2; ++count) {
            ASSERT_EQ(HostAgentShell::lastCharacters(text, count), lastCharactersCountingAll(text, count))
                << what << ", limit " << count;
        }
    }
}

TEST(HostAgentShellLastCharactersTests, EqualsCountingTheWholeTextAtTheToolsLimit) {
    const std::string acute = "e\xcc\x81";
    const std::size_t limit = HostAgentShell::keptCharacters;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"short lines of combining marks", repeated(repeated(acute, 37) + "\r\n", 4000)},
        {"one long line, then short ones", repeated(acute, 90000) + "\n" + repeated("ab\n", 100)},
        {"long lines ending in a line feed", repeated(repeated("x", 30000) + "\n", 5)},
        {"exactly the limit after the last line feed", "head\n" + repeated(acute, limit)},
        {"one more than the limit, no line feed", repeated(acute, limit + 1)},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_EQ(HostAgentShell::lastCharacters(text, limit), lastCharactersCountingAll(text, limit)) << what;
    }
}

TEST_F(HostAgentShellTests, HugeOutputKeepsItsTail) {
    const auto result = run("head -c 1073741824 /dev/zero | tr '\\0' a; echo END");
    ASSERT_FALSE(result.isError) << result.text.substr(0, 200);
    EXPECT_EQ(result.text.size(), 80000u);
    EXPECT_TRUE(result.text.ends_with("aaaEND\n"));
}

// The real runner, whose time-out falls when the test says rather than after
// the request's time in wall-clock time: once the command has shown it runs,
// the child is ended as a time-out ends it (the request's signals, in order)
// and the result reads as a time-out's. When a real time-out falls is the
// runner's own tests' matter.
class TimeOutOnCue final : public IProcessRunner {
public:
    explicit TimeOutOnCue(std::function<bool()> due) : due_(std::move(due)) {}

    ProcessResult run(const ProcessRequest& request) override {
        requested = request;
        ProcessRequest cued = request;
        cued.timeout.reset();
        std::stop_source cue;
        cued.stop = cue.get_token();
        std::jthread watch([&](std::stop_token finished) {
            while (!finished.stop_requested() && !due_()) std::this_thread::sleep_for(5ms);
            cue.request_stop();
        });
        ProcessResult result = ProcessRunner::shared().run(cued);
        watch.request_stop();
        result.timedOut = result.stopped;
        result.stopped = false;
        return result;
    }

    ProcessRequest requested;

private:
    std::function<bool()> due_;
};

TEST_F(HostAgentShellTests, ATimeOutEndsTheWholeGroupEvenWhenItIgnoresTERM) {
    // The time-out falls once the shell has set its trap, written its pid
    // and started both sleeps: a login shell can take seconds to start on a
    // loaded machine.
    TimeOutOnCue runner([file = dir_.path() / "pid"] {
        const pid_t group = readPid(file);
        return group > 0 && liveProcessesInGroup(group) >= 3;
    });
    const auto result = run("trap '' TERM; echo $$ > pid; sleep 1000 & sleep 1000",
                            {.timeout = 15s, .grace = 200ms, .runner = &runner});
    EXPECT_EQ(result, (HostAgentToolResult{"Timed out after 15s", true}));
    EXPECT_EQ(runner.requested.timeout, 15s);
    ASSERT_EQ(runner.requested.timeoutSignals.size(), 2u);
    EXPECT_EQ(runner.requested.timeoutSignals[0].signal, SIGTERM);
    EXPECT_EQ(runner.requested.timeoutSignals[0].pauseAfter, 200ms);
    EXPECT_EQ(runner.requested.timeoutSignals[1].signal, SIGKILL);
    const pid_t group = readPid(dir_.path() / "pid");
    ASSERT_GT(group, 0);
    EXPECT_TRUE(groupEndsWithin(group));
}

TEST_F(HostAgentShellTests, ABackgroundJobHoldingThePipesDoesNotHoldTheTool) {
    const auto result = run("sleep 1000 & echo $! > bg; echo started; exit 4", {.grace = 300ms});
    EXPECT_EQ(result, (HostAgentToolResult{"started\n", true}));
    const pid_t background = readPid(dir_.path() / "bg");
    ASSERT_GT(background, 0);
    EXPECT_FALSE(processGone(background));
    ::kill(background, SIGKILL);
}

TEST_F(HostAgentShellTests, AStopRequestEndsTheCommand) {
    std::stop_source stop;
    std::jthread stopper([&] {
        // Stops once the command has shown it runs.
        while (!fs::exists(dir_.path() / "pid")) std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    const auto result = HostAgentShell({}).runShell("echo $$ > pid.tmp; mv pid.tmp pid; sleep 1000", dir_.path(), {},
                                                    std::nullopt, stop.get_token());
    EXPECT_EQ(result, (HostAgentToolResult{"Cancelled", true}));
    const pid_t group = readPid(dir_.path() / "pid");
    ASSERT_GT(group, 0);
    EXPECT_TRUE(groupEndsWithin(group));
}

TEST_F(HostAgentShellTests, TheLoginProfileCannotPushThePreparedPathBack) {
    const auto home = dir_.path() / "home";
    fs::create_directories(home);
    std::ofstream(home / ".profile") << "PATH=/profile-only\n";
    HostAgentShell::Options options;
    options.startEnvironment = [home] {
        return HostAgentShell::Environment{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    };
    const auto result = run("echo \"$PATH\"; echo \"${VELTO_SESSION_PATH-unset}\"", options);
    EXPECT_TRUE(result.text.ends_with(":/profile-only\nunset\n")) << result.text;
    EXPECT_TRUE(result.text.find("/usr/bin") < result.text.find("/profile-only")) << result.text;
}

TEST_F(HostAgentShellTests, ATeammatesPathStartsWithItsToolFolders) {
    auto isolation = std::make_shared<FakeTeamIsolation>(dir_.path() / "Tenants");
    isolation->setArmed(true);
    const HostAgentShell shell({.isolation = isolation});
    const std::string tenant = (dir_.path() / "Tenants" / "mate").string();
    const auto result = shell.runShell("echo \"$PATH\"", isolation->ensureTenantRoot("mate") / "Projects",
                                       {{"EXTRA", "1"}}, std::string("mate"), {});
    EXPECT_TRUE(result.text.starts_with(tenant + "/signing-bin:" + tenant + "/bin:")) << result.text;
    EXPECT_EQ(shell.environmentFor({{"PATH", "/mine"}}, std::string("mate")).at("PATH"), "/mine");
}

// A teammate's job: its commands start from its session and run in its
// sandbox; search_code's path stays in the job's roots for every caller.
TEST_F(HostAgentShellTests, ATeammatesToolsRunConfinedFromItsSession) {
    if (auto reason = test::sandboxUnavailable()) GTEST_SKIP() << *reason;
    auto isolation = std::make_shared<FakeTeamIsolation>(dir_.path() / "Tenants");
    isolation->setArmed(true);
    const fs::path secret = dir_.path() / "owner.txt";
    std::ofstream(secret) << "owner secret\n";
    const HostAgentShell shell({.startEnvironment =
                                    [] {
                                        return HostAgentShell::Environment{{"PATH", "/usr/bin:/bin"},
                                                                           {"HOME", "/owner-home"},
                                                                           {"SSH_AUTH_SOCK", "/run/user/0/agent"},
                                                                           {"XDG_RUNTIME_DIR", "/run/user/0"}};
                                    },
                                .isolation = isolation});
    const fs::path tenant = isolation->ensureTenantRoot("mate");
    const HostAgentToolContext teammate{.workspaceRoot = tenant / "Projects", .tenantUserId = std::string("mate")};
    const HostAgentToolContext owner{.workspaceRoot = dir_.path()};
    const auto terminal = [&](const std::string& command, const HostAgentToolContext& context) {
        return shell.runTerminal(HostAgentArguments(Json{{"command", command}}.dump()), context);
    };
    const auto search = [&](const std::string& path, const HostAgentToolContext& context) {
        return shell.searchCode(HostAgentArguments(Json{{"query", "secret"}, {"path", path}}.dump()), context);
    };
    const auto ownerFile = terminal("cat " + secret.string(), teammate);
    EXPECT_TRUE(ownerFile.isError);
    EXPECT_EQ(ownerFile.text.find("owner secret"), std::string::npos) << ownerFile.text;
    EXPECT_EQ(terminal("echo \"$HOME ${SSH_AUTH_SOCK-none} ${XDG_RUNTIME_DIR-none}\"", teammate),
              (HostAgentToolResult{tenant.string() + " none none\n", false}));
    EXPECT_EQ(terminal("cat " + secret.string(), owner), (HostAgentToolResult{"owner secret\n", false}));
    struct Case {
        std::string path;
        const HostAgentToolContext* context;
    };
    for (const Case& c : {Case{dir_.path().string(), &teammate}, Case{"/etc", &teammate}, Case{"/etc", &owner},
                          Case{"../..", &owner}}) {
        EXPECT_EQ(search(c.path, *c.context), (HostAgentToolResult{"Path escapes workspace: " + c.path, true}))
            << c.path;
    }
    // The file by name: ripgrep skips what a .gitignore above the scratch
    // folder (the build folder's) names, but never a file it is given.
    EXPECT_NE(search("owner.txt", owner).text.find("owner secret"), std::string::npos);
}

TEST_F(HostAgentShellTests, SearchCommandsQuoteQueryAndPathAfterTheirSeparators) {
    EXPECT_EQ(HostAgentShell::searchCommand("it's", "a b", " *.txt "),
              "if command -v rg >/dev/null 2>&1; then rg -n -I -S --max-count 40 --max-filesize 1M --glob '*.txt'"
              " -e 'it'\\''s' -- 'a b' || true\nelse grep -R -n -I -i --max-count=40 -e 'it'\\''s' -- 'a b'"
              " 2>/dev/null | head -n 80 || true; fi");
}

class HostAgentSearchTests : public ::testing::TestWithParam<bool> {};

// With ripgrep on PATH, and with grep where a profile leaves rg off it.
TEST_P(HostAgentSearchTests, FindsQuotedAndOptionLikeQueries) {
    const bool withRipgrep = GetParam();
    if (withRipgrep && !ProcessRunner::findExecutable("rg", "/usr/bin:/bin")) GTEST_SKIP() << "ripgrep missing";
    ScratchDir dir;
    fs::create_directories(dir.path() / "my dir");
    std::ofstream(dir.path() / "my dir" / "notes.txt") << "it's here\nuse --verbose\n";
    std::ofstream(dir.path() / "code.cpp") << "it's code\n";
    const auto home = dir.path() / "home";
    const auto bin = dir.path() / "bin";
    fs::create_directories(home);
    fs::create_directories(bin);
    // Without rg: the login profile leaves only a folder with grep and head on PATH.
    for (const char* tool : {"grep", "head", "id"}) fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
    std::ofstream(home / ".profile") << "PATH=" << (withRipgrep ? std::string("/usr/bin:/bin") : bin.string()) << "\n";
    HostAgentShell::Options options;
    options.startEnvironment = [home, bin, withRipgrep] {
        HostAgentShell::Environment environment{{"HOME", home.string()}};
        if (!withRipgrep) environment["PATH"] = bin.string();
        return environment;
    };
    const HostAgentShell shell(options);
    const HostAgentToolContext context{.workspaceRoot = dir.path()};
    const auto search = [&](const Json& arguments) { return shell.searchCode(HostAgentArguments(arguments.dump()), context); };
    const auto glob = search({{"query", "it's"}, {"glob", "*.txt"}});
    EXPECT_NE(glob.text.find("1:it's here"), std::string::npos) << glob.text;
    if (withRipgrep) {
        EXPECT_EQ(glob.text.find("code.cpp"), std::string::npos) << glob.text;
    }
    const auto quoted = search({{"query", "it's"}, {"path", "my dir"}});
    EXPECT_NE(quoted.text.find("it's here"), std::string::npos) << quoted.text;
    const auto optionLike = search({{"query", "--verbose"}});
    EXPECT_NE(optionLike.text.find("use --verbose"), std::string::npos) << optionLike.text;
    const auto absent = search({{"query", "absent-word"}});
    EXPECT_EQ(absent, (HostAgentToolResult{"(no output)", false})) << absent.text;
    EXPECT_EQ(search(Json::object()), (HostAgentToolResult{"Provide query", true}));
}

INSTANTIATE_TEST_SUITE_P(Both, HostAgentSearchTests, ::testing::Values(true, false));

}  // namespace
}  // namespace velto::test
