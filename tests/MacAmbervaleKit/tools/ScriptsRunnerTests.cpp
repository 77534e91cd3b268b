#include "MacAmbervaleKit/tools/ScriptsRunner.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire/Error.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/LogCapture.hpp"
#include "support/ScratchDir.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kReplacement = "\xEF\xBF\xBD";
const std::string kOutputTruncationMark = "\n\xE2\x80\xA6(truncated)";

std::size_t countOccurrences(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

// Killed members leave the group once whoever inherited them has reaped
// them, which happens a moment after the run returns.
bool groupEmptiesWithin(pid_t group, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return ::kill(-group, 0) == -1 && errno == ESRCH;
}

class ScriptsRunnerTests : public ::testing::Test {
protected:
    fs::path script(const std::string& name, const std::string& content, bool executable = false) {
        const fs::path path = projects.path() / name;
        fs::create_directories(path.parent_path());
        test::writeFile(path, content);
        ::chmod(path.c_str(), executable ? 0755 : 0644);
        return path;
    }

    AmbervaleMacScriptRunResult exec(ScriptsRunner::Invocation invocation,
                                     const ScriptsRunner::Requester& requester = {}) {
        if (invocation.label.empty()) invocation.label = "exec";
        return runner.exec(invocation, requester, projects.path());
    }

    test::LogCapture log;
    test::ScratchDir projects;
    ScriptsRunner runner;
};

// ---- What runs, and how ---------------------------------------------------

TEST_F(ScriptsRunnerTests, EachKindOfFileRunsTheWayItsKindSays) {
    fs::copy_file("/bin/echo", projects.path() / "echo-program");
    struct Case {
        std::string what;
        std::string name;
        std::string content;
        bool executable;
        std::string expectedStdout;
    };
    const std::vector<Case> cases{
        {"an ELF program runs directly", "echo-program", "", true, "one two\n"},
        {"a #! python script runs under its interpreter", "tool.py",
         "#!/usr/bin/python3\nimport sys\nprint(' '.join(sys.argv[1:]))\n", true, "one two\n"},
        {"a shell script without the executable bit runs under bash, not as a login shell", "plain.sh",
         "shopt -q login_shell && echo login; echo \"$0\" | sed 's|.*/||'; echo \"$@\"\n", false,
         "plain.sh\none two\n"},
        {"an executable file without #! runs under bash", "bare", "echo \"$BASH_VERSION\" | cut -c1; echo \"$@\"\n",
         true, "5\none two\n"},
    };
    for (const auto& c : cases) {
        if (!c.content.empty()) script(c.name, c.content, c.executable);
        const auto result = exec({.path = c.name, .arguments = {"one", "two"}});
        EXPECT_TRUE(result.ok) << c.what << ": " << result.stderr;
        EXPECT_EQ(result.exitCode, 0) << c.what;
        EXPECT_EQ(result.stdout, c.expectedStdout) << c.what;
        EXPECT_EQ(result.path, (projects.path() / c.name).string()) << c.what;
    }
}

TEST_F(ScriptsRunnerTests, AppleScriptIsAnsweredWithoutRunningAnything) {
    // Each file would leave a mark if a shell ran its words.
    const std::string marker = (projects.path() / "ran").string();
    const std::string body = "touch " + marker + "\n";
    struct Case {
        std::string name;
        std::string content;
        bool executable;
    };
    const std::vector<Case> cases{
        {"dialog.applescript", body, false},
        {"Compiled.SCPT", body, false},
        {"compiled-without-extension", "FasdUAS 1.101.10\n" + body, false},
        {"runs-osascript", "#!/usr/bin/osascript\n" + body, true},
        {"env-osascript", "#!/usr/bin/env osascript -l JavaScript\n" + body, true},
    };
    for (const auto& c : cases) {
        const fs::path path = script(c.name, c.content, c.executable);
        const auto result = exec({.path = c.name});
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.exitCode, 127) << c.name;
        EXPECT_EQ(result.stdout, "") << c.name;
        EXPECT_EQ(result.stderr, "AppleScript is not available on this host: " + path.string()) << c.name;
        EXPECT_FALSE(fs::exists(marker)) << c.name;
    }
    fs::create_directories(projects.path() / "Bundle.scptd");
    EXPECT_EQ(exec({.path = "Bundle.scptd"}).exitCode, 127);
    EXPECT_FALSE(ScriptsRunner::isAppleScript(script("osascript-notes.sh", "#!/bin/sh\necho osascript\n")));
}

TEST_F(ScriptsRunnerTests, StandardInputIsWrittenAndItsAbsenceReadsAsEndOfFile) {
    script("cat.sh", "cat\n");
    EXPECT_EQ(exec({.path = "cat.sh", .standardInput = "abc"}).stdout, "abc");
    const auto result = exec({.path = "cat.sh"});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.stdout, "");
}

TEST_F(ScriptsRunnerTests, ABlankWorkingDirectoryIsTheScriptsOwnFolderWithLinksResolved) {
    fs::create_directories(projects.path() / "real");
    fs::create_directory_symlink(projects.path() / "real", projects.path() / "link");
    script("real/where.sh", "pwd -P\n");
    EXPECT_EQ(exec({.path = "link/where.sh", .workingDirectory = "  \n "}).stdout,
              (projects.path() / "real").string() + "\n");
    fs::create_directories(projects.path() / "elsewhere");
    EXPECT_EQ(exec({.path = "real/where.sh", .workingDirectory = "elsewhere"}).stdout,
              (projects.path() / "elsewhere").string() + "\n");
}

TEST_F(ScriptsRunnerTests, NonZeroExitsAndSignalsAreResultsNotErrors) {
    script("fails.sh", "echo out; echo err >&2; exit 3\n");
    auto result = exec({.path = "fails.sh", .label = "failing"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.stdout, "out\n");
    EXPECT_EQ(result.stderr, "err\n");
    EXPECT_EQ(result.id, "exec");
    EXPECT_EQ(result.name, "failing");
    script("killed.sh", "kill -USR1 $$\n");
    result = exec({.path = "killed.sh"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.exitCode, SIGUSR1);
}

TEST_F(ScriptsRunnerTests, AMissingScriptFailsWithCode10NamingTheResolvedPath) {
    try {
        exec({.path = "nothing/here.sh"});
        FAIL() << "ran a missing script";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "Scripts");
        EXPECT_EQ(error.code(), 10);
        EXPECT_EQ(error.message(), "Script file not found: " + (projects.path() / "nothing/here.sh").string());
    }
    EXPECT_FALSE(log.contains("scripts.run rejected"));
}

// ---- The jail ---------------------------------------------------------------

TEST_F(ScriptsRunnerTests, EscapesFailWithTheirCodeAfterOneLogLineAndLaunchNothing) {
    const std::string marker = (projects.path() / "ran").string();
    script("mark.sh", "touch " + marker + "\n");
    // Exactly as many ".." as the scratch folder lies deep reach "/", wherever the build is.
    std::string up;
    for ([[maybe_unused]] const auto& part : fs::canonical(projects.path()).relative_path()) up += "../";
    const std::string escape = up + "etc/hosts";
    struct Case {
        std::string what;
        ScriptsRunner::Invocation invocation;
        std::int64_t code;
        std::string message;
        std::string line;
    };
    const std::vector<Case> cases{
        {"path", {.path = escape}, 40, "Script path is outside the jail: Path escapes jail: ",
         "scripts.run rejected path escape '" + escape + "' \xE2\x86\x92 '/etc/hosts' roots=[\""},
        {"cwd", {.path = "mark.sh", .workingDirectory = "/etc"}, 41,
         "Script workingDirectory is outside the jail: Path escapes jail: '/etc'",
         "scripts.run rejected cwd escape '/etc' \xE2\x86\x92 '/etc' roots=[\""},
        {"arg", {.path = "mark.sh", .arguments = {"-v", "--out=/etc/velto-secret-x"}}, 42,
         "Script argument is outside the jail: Path escapes jail: '/etc/velto-secret-x'",
         "scripts.run rejected arg escape (argument 2) roots=[\""},
    };
    for (const auto& c : cases) {
        try {
            exec(c.invocation);
            ADD_FAILURE() << c.what << " escape ran";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "Scripts") << c.what;
            EXPECT_EQ(error.code(), c.code) << c.what;
            EXPECT_TRUE(error.message().starts_with(c.message)) << error.message();
        }
        const std::string text = log.text();
        EXPECT_EQ(countOccurrences(text, "scripts.run rejected " + c.what + " escape"), 1u) << text;
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    const std::string text = log.text();
    EXPECT_EQ(text.find("velto-secret"), std::string::npos) << "an argument reached the log";
    EXPECT_EQ(text.find("scripts.run start"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ScriptsRunnerTests, OnlyPathLikeValuesOfArgumentsAreChecked) {
    script("args.sh", "printf '%s|' \"$@\"\n");
    const std::vector<std::string> arguments{"-v", "name=value", "relative/file", "/x=y", "--in=/tmp/ok", " "};
    const auto result = exec({.path = "args.sh", .arguments = arguments});
    EXPECT_TRUE(result.ok) << result.stderr;
    EXPECT_EQ(result.stdout, "-v|name=value|relative/file|/x=y|--in=/tmp/ok| |");
}

TEST_F(ScriptsRunnerTests, ATeammateIsHeldToItsOwnRootsAndGetsItsSessionValuesAndNoneOfTheHosts) {
    test::ScratchDir tenants;
    auto isolation = std::make_shared<test::FakeTeamIsolation>(tenants.path());
    const std::string subject = "5f2a9c1e-0b7d-4c3a-9e11-2f6d8a4b7c90";
    isolation->setArmed(true);
    isolation->admit(subject);
    ScriptsRunner teamRunner(isolation);
    const ScriptsRunner::Requester teammate{.sshUserName = "u_" + subject,
                                            .environment = isolation->sessionEnvironment(subject)};
    fs::create_directories(isolation->projectsOf(subject));
    test::writeFile(isolation->projectsOf(subject) / "who.sh", "echo \"$VELTO_TENANT_ID:$HOME:$HOST_ONLY_PROBE\"\n");
    script("owner.sh", "echo owner\n");

    // A variable of the host's stays out of a teammate's script.
    ::setenv("HOST_ONLY_PROBE", "host", 1);
    const auto own = teamRunner.exec({.path = "who.sh", .label = "exec"}, teammate, projects.path());
    EXPECT_EQ(own.stdout, subject + ":" + (tenants.path() / subject).string() + ":\n");
    try {
        teamRunner.exec({.path = (projects.path() / "owner.sh").string(), .label = "exec"}, teammate,
                        projects.path());
        ADD_FAILURE() << "a teammate ran the owner's script";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), 40);
    }
    // The owner keeps the host's environment.
    script("probe.sh", "echo \"$VELTO_TENANT_ID:$HOST_ONLY_PROBE\"\n");
    EXPECT_EQ(teamRunner.exec({.path = "probe.sh", .label = "exec"}, {}, projects.path()).stdout, ":host\n");
    ::unsetenv("HOST_ONLY_PROBE");
}

// ---- Time-out and capture ---------------------------------------------------

TEST(ScriptsRunnerTimeoutTests, RequestedTimeOutsAreClamped) {
    const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> table{
        {std::nullopt, 180}, {0, 5}, {-10, 5}, {5, 5}, {6, 6}, {30, 30}, {600, 600}, {601, 600}, {100000, 600}};
    for (const auto& [requested, effective] : table) {
        EXPECT_EQ(ScriptsRunner::clampedTimeout(requested), effective) << requested.value_or(-999);
    }
}

TEST_F(ScriptsRunnerTests, AScriptIgnoringTermAndIntTimesOutAndItsGroupIsGone) {
    script("stubborn.sh", "trap '' TERM INT\necho $$\nsleep 60\necho survived\n");
    const auto result = exec({.path = "stubborn.sh", .timeoutSeconds = 0});
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(groupEmptiesWithin(std::stoi(result.stdout), 30s)) << "the stubborn sleep outlived the time-out";
    const std::string text = log.text();
    EXPECT_NE(text.find("scripts.run start id=exec name=exec path=" + (projects.path() / "stubborn.sh").string() +
                        " timeout=5s"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("scripts.run done id=exec exit=-1 timedOut=true"), std::string::npos) << text;
}

TEST_F(ScriptsRunnerTests, ABackgroundProcessHoldingStdoutDoesNotHoldTheReply) {
    script("background.sh", "sleep 60 &\necho $!\n");
    const auto started = std::chrono::steady_clock::now();
    const auto result = exec({.path = "background.sh", .timeoutSeconds = 60});
    const auto took = std::chrono::steady_clock::now() - started;
    const pid_t sleeper = std::stoi(result.stdout);
    // The reply came while the sleeper still held the output open, so it did
    // not wait for the end of file; it came after the capture deadline, which
    // waited for the output that long.
    EXPECT_EQ(::kill(sleeper, 0), 0) << "the reply waited for the background process";
    ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(result.timedOut);
    EXPECT_GE(took, ScriptsRunner::captureDeadline);
    EXPECT_TRUE(log.contains("scripts.run capture deadline reached for 'exec'"));
}

TEST_F(ScriptsRunnerTests, OutputIsRepairedAndCutToItsCharacterLimit) {
    script("accents.sh", "for i in $(seq 100000); do printf '\\303\\251'; done\nprintf '\\377' >&2\n");
    const auto result = exec({.path = "accents.sh"});
    std::string expected;
    for (int i = 0; i < 80000; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(result.stdout, expected + kOutputTruncationMark);
    EXPECT_EQ(result.stderr, kReplacement);
    EXPECT_TRUE(log.contains("exit=0 timedOut=false out=80013 err=1"));
}

TEST_F(ScriptsRunnerTests, AFloodBeyondTheKeptBytesStillEnds) {
    script("flood.sh", "head -c 9000000 /dev/zero | tr '\\0' a\necho done >&2\n");
    const auto result = exec({.path = "flood.sh"});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.stdout, std::string(80000, 'a') + kOutputTruncationMark);
    EXPECT_EQ(result.stderr, "done\n");
}

TEST(ScriptsRunnerOutputTests, OutputTextCountsUserPerceivedCharacters) {
    const std::string combining = "e\xCC\x81";  // e + combining acute: one character
    std::string exactly;
    std::string longer;
    for (int i = 0; i < 80000; ++i) exactly += combining;
    longer = exactly + combining;
    EXPECT_EQ(ScriptsRunner::outputText(exactly), exactly);
    EXPECT_EQ(ScriptsRunner::outputText(longer), exactly + kOutputTruncationMark);
    EXPECT_EQ(ScriptsRunner::outputText("a\xFF" "b\xC3"), "a" + kReplacement + "b" + kReplacement);
    EXPECT_EQ(ScriptsRunner::outputText(""), "");
}

}  // namespace
}  // namespace velto
