#include "platform/ProcessRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/FakeProcessRunner.hpp"
#include "platform/RunningProcessGroups.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

ProcessResult runShell(const std::string& script, std::optional<std::string> input = std::nullopt) {
    return ProcessRunner().run(ProcessRequest{.argv = {"/bin/sh", "-c", script}, .standardInput = std::move(input)});
}

// Restores a signal's disposition when the test ends.
class SignalDisposition {
public:
    SignalDisposition(int signal, void (*handler)(int)) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, &previous_);
    }
    ~SignalDisposition() { ::sigaction(signal_, &previous_, nullptr); }

private:
    int signal_;
    struct sigaction previous_ {};
};

TEST(ProcessRunnerTests, CapturesBothStreamsAndTheExitCode) {
    ProcessResult result = runShell("printf 'to out'; printf 'to err' >&2; exit 3");
    EXPECT_EQ(result.standardOutput, "to out");
    EXPECT_EQ(result.standardError, "to err");
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.terminationSignal);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
}

TEST(ProcessRunnerTests, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far beyond a pipe's buffer on each stream, written one after the other:
    // a runner that reads the streams in turn would hang here.
    ProcessResult result = runShell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero");
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput.size(), 2000000u);
    EXPECT_EQ(result.standardError.size(), 3000000u);
}

TEST(ProcessRunnerTests, FeedsStandardInputWhileReadingOutput) {
    std::string input;
    for (int i = 0; i < 400000; ++i) input += static_cast<char>('a' + i % 26);
    input += std::string("\0binary\xff", 8);
    ProcessResult result = ProcessRunner().run(ProcessRequest{.argv = {"cat"}, .standardInput = input});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, input);
}

TEST(ProcessRunnerTests, WithoutInputTheChildReadsEndOfFile) {
    ProcessResult result = ProcessRunner().run(ProcessRequest{.argv = {"cat"}});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "");
}

TEST(ProcessRunnerTests, EmptyInputIsClosedAtOnce) {
    ProcessResult result = ProcessRunner().run(ProcessRequest{.argv = {"wc", "-c"}, .standardInput = ""});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(std::stoi(result.standardOutput), 0);
}

TEST(ProcessRunnerTests, ChildThatStopsReadingDoesNotKillTheHost) {
    // SIGPIPE keeps its default action here: a write to the closed pipe that
    // raised it would end this test program.
    SignalDisposition defaultPipe(SIGPIPE, SIG_DFL);
    std::string input(8 * 1024 * 1024, 'x');
    ProcessResult result = ProcessRunner().run(ProcessRequest{.argv = {"head", "-c", "5"}, .standardInput = input});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "xxxxx");
}

TEST(ProcessRunnerTests, EnvironmentReplacesTheInheritedOne) {
    ProcessResult result = ProcessRunner().run(ProcessRequest{
        .argv = {"env"},
        .environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"VELTO_X", "a b=c"}}});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "PATH=/usr/bin:/bin\nVELTO_X=a b=c\n");
}

TEST(ProcessRunnerTests, InheritedEnvironmentIsPassedWhenNoneIsGiven) {
    ::setenv("VELTO_RUNNER_PROBE", "inherited value", 1);
    ProcessResult result = runShell("printf %s \"$VELTO_RUNNER_PROBE\"");
    ::unsetenv("VELTO_RUNNER_PROBE");
    EXPECT_EQ(result.standardOutput, "inherited value");
}

TEST(ProcessRunnerTests, BareNamesAreFoundInTheChildsPath) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "first");
    std::filesystem::create_directory(dir / "second");
    // Not executable: the search must pass over it.
    test::writeFile(dir / "first" / "velto-tool", "#!/bin/sh\necho wrong\n");
    test::writeFile(dir / "second" / "velto-tool", "#!/bin/sh\necho right\n");
    ::chmod((dir / "second" / "velto-tool").c_str(), 0755);
    std::string path = (dir / "first").string() + ":" + (dir / "second").string() + ":/usr/bin:/bin";
    ProcessResult result = ProcessRunner().run(ProcessRequest{
        .argv = {"velto-tool"}, .environment = std::map<std::string, std::string>{{"PATH", path}}});
    EXPECT_EQ(result.standardOutput, "right\n");
}

TEST(ProcessRunnerTests, RunsInTheGivenWorkingDirectory) {
    test::TempDir dir;
    ProcessResult result = ProcessRunner().run(ProcessRequest{.argv = {"pwd", "-P"}, .workingDirectory = dir.path()});
    EXPECT_EQ(result.standardOutput, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessRunnerTests, LaunchFailuresThrow) {
    test::TempDir dir;
    std::vector<ProcessRequest> requests = {
        ProcessRequest{.argv = {}},
        ProcessRequest{.argv = {""}},
        ProcessRequest{.argv = {"velto-no-such-program-anywhere"}},
        ProcessRequest{.argv = {(dir / "missing").string()}},
        ProcessRequest{.argv = {dir.path().string()}},
        ProcessRequest{.argv = {"/bin/true"}, .workingDirectory = dir / "missing"},
    };
    for (const auto& request : requests) {
        EXPECT_THROW(ProcessRunner().run(request), ProcessLaunchError)
            << (request.argv.empty() ? std::string("(no argv)") : request.argv.front());
    }
}

TEST(ProcessRunnerTests, ReportsTheSignalThatEndedTheChild) {
    ProcessResult result = runShell("kill -TERM $$");
    ASSERT_TRUE(result.terminationSignal);
    EXPECT_EQ(*result.terminationSignal, SIGTERM);
    EXPECT_FALSE(result.succeeded());
}

TEST(ProcessRunnerTests, IgnoredSignalsAreResetInTheChild) {
    // A shell cannot catch or reset a signal that was ignored when it started,
    // so it dies of SIGPIPE only when the runner restored the default action.
    SignalDisposition ignoredPipe(SIGPIPE, SIG_IGN);
    ProcessResult result = runShell("kill -PIPE $$; exit 0");
    ASSERT_TRUE(result.terminationSignal);
    EXPECT_EQ(*result.terminationSignal, SIGPIPE);
}

TEST(ProcessRunnerTests, ChildSeesOnlyTheStandardDescriptors) {
    // A descriptor opened elsewhere in the host without close-on-exec.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    int high = ::dup2(leaky, 117);
    ::close(leaky);
    ASSERT_EQ(high, 117);
    ProcessResult result = ProcessRunner().run(ProcessRequest{.argv = {"ls", "/proc/self/fd"}});
    ::close(high);
    std::istringstream lines(result.standardOutput);
    std::string line;
    std::vector<int> fds;
    while (std::getline(lines, line)) fds.push_back(std::stoi(line));
    // 0..2 and the one ls itself opened to list the folder.
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ProcessRunnerTests, ChildRunsInItsOwnProcessGroup) {
    ProcessResult result = runShell("ps -o pgid= -p $$");
    auto pgid = std::stoi(result.standardOutput);
    EXPECT_NE(pgid, ::getpgrp());
}

// Waits for a process that is not our child to end, through a pidfd.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    ::close(fd);
    return ready == 1;
}

TEST(ProcessRunnerTests, TimeoutKillsTheChildAndItsGroup) {
    // The background sleep keeps standard output open: without the group kill
    // the runner would wait for it for ever.
    // The time-out leaves the shell room to start and print on a loaded
    // machine: a kill before the echo would leave nothing to look for.
    ProcessRequest request{.argv = {"/bin/sh", "-c", "sleep 1000 & echo $!; printf partial >&2; wait"},
                           .timeout = 2s};
    ProcessResult result = ProcessRunner().run(request);
    EXPECT_TRUE(result.timedOut);
    ASSERT_TRUE(result.terminationSignal);
    EXPECT_EQ(*result.terminationSignal, SIGKILL);
    EXPECT_EQ(result.standardError, "partial");
    EXPECT_FALSE(result.succeeded());
    pid_t grandchild = std::stoi(result.standardOutput);
    EXPECT_TRUE(endsWithin(grandchild, 30s)) << "the background sleep survived the timeout";
}

// Every caller answers a run that reached its limit with this one text.
TEST(ProcessRunnerTests, TheTimeLimitMessageNamesTheProgramAndItsLimit) {
    struct Case {
        ProcessRequest request;
        const char* message;
    };
    const Case cases[] = {
        {{.argv = {"/usr/bin/xcrun", "simctl", "list"}, .timeout = 60s}, "xcrun did not finish within 60 s and was ended"},
        {{.argv = {"lsof", "-nP"}, .timeout = 300ms}, "lsof did not finish within 0.3 s and was ended"},
        {{.argv = {"./tools/certutil"}, .timeout = 1250ms}, "certutil did not finish within 1.25 s and was ended"},
        {{.argv = {"useradd"}}, "useradd did not finish within 600 s and was ended"},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcessRunner::timeLimitMessage(c.request), c.message);
}

// A request that sets no limit gets the runner's, and the log names the
// program once; a caller that waits without a limit on purpose says so.
TEST(ProcessRunnerTests, ARequestWithoutALimitGetsTheDefaultOneAndIsNamedOnce) {
    static int round = 0;
    test::TempDir folder;
    const std::string name = "unlimited-" + std::to_string(::getpid()) + "-" + std::to_string(++round);
    const std::string program = (folder / name).string();
    ASSERT_EQ(::symlink("/bin/true", program.c_str()), 0);
    std::vector<std::string> lines;
    std::mutex linesLock;
    ProcessRunner::setLog([&](std::string message, std::string category) {
        std::lock_guard guard(linesLock);
        lines.push_back(category + ": " + message);
    });
    ProcessRunner runner;
    EXPECT_TRUE(runner.run({.argv = {program}, .waitsWithoutLimit = true}).succeeded());
    EXPECT_TRUE(runner.run({.argv = {program}, .timeout = 60s}).succeeded());
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(runner.run({.argv = {program}}).succeeded());
    EXPECT_TRUE(runner.run({.argv = {program}}).succeeded());
    ProcessRunner::setLog({});
    EXPECT_EQ(lines, std::vector<std::string>{"process: " + name +
                                              " was started without a time limit; it is ended after 600 s"});
}

TEST(ProcessRunnerTests, ChildThatEndsBeforeItsTimeoutIsNotMarked) {
    ProcessResult result = ProcessRunner().run(ProcessRequest{.argv = {"/bin/echo", "done"}, .timeout = 60s});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "done\n");
}

TEST(ProcessRunnerTests, OutputPastTheLimitKillsTheGroupAndKeepsExactlyTheLimit) {
    // A writer that never stops: without the limit the runner would read
    // until memory ran out.
    ProcessRequest request{.argv = {"/bin/sh", "-c", "echo $$ >&2; yes; wait"}, .outputLimit = 1 << 20};
    ProcessResult result = ProcessRunner().run(request);
    EXPECT_TRUE(result.outputLimitExceeded);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.standardOutput.size() + result.standardError.size(), std::size_t{1} << 20);
    ASSERT_TRUE(result.terminationSignal);
    EXPECT_EQ(*result.terminationSignal, SIGKILL);
}

TEST(ProcessRunnerTests, OutputWithinTheLimitIsUntouched) {
    ProcessResult result =
        ProcessRunner().run(ProcessRequest{.argv = {"/bin/echo", "done"}, .outputLimit = 5});
    EXPECT_TRUE(result.succeeded());
    EXPECT_FALSE(result.outputLimitExceeded);
    EXPECT_EQ(result.standardOutput, "done\n");
}

// Killed members leave the group once whoever inherited them has reaped
// them, which happens a moment after the run returns.
bool groupEmptiesWithin(pid_t group, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return ::kill(-group, 0) == -1 && errno == ESRCH;
}

const std::vector<TimeoutSignal> kEscalation{{SIGTERM, 500ms}, {SIGINT}, {SIGKILL}};
// Long enough for the shell to set its trap first on a loaded machine: a
// signal before the trap would end it the default way.
constexpr auto kTrapTimeout = 2s;

TEST(ProcessRunnerTests, EscalationStopsAtTheSignalTheChildHonours) {
    // The trap runs once the group's SIGTERM has ended the foreground sleep.
    ProcessRequest request{.argv = {"/bin/sh", "-c", "trap 'echo got-term; exit 0' TERM; sleep 60 & wait"},
                           .timeout = kTrapTimeout,
                           .timeoutSignals = kEscalation};
    ProcessResult result = ProcessRunner().run(request);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.terminationSignal);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, "got-term\n");
}

TEST(ProcessRunnerTests, EscalationKillsAGroupThatIgnoresTermAndIntAfterThePause) {
    ProcessRequest request{.argv = {"/bin/sh", "-c", "trap '' TERM INT; echo $$; sleep 60; echo survived"},
                           .timeout = kTrapTimeout,
                           .timeoutSignals = kEscalation};
    const auto started = std::chrono::steady_clock::now();
    ProcessResult result = ProcessRunner().run(request);
    EXPECT_GE(std::chrono::steady_clock::now() - started, kTrapTimeout + 500ms) << "SIGKILL came before the pause";
    EXPECT_TRUE(result.timedOut);
    ASSERT_TRUE(result.terminationSignal);
    EXPECT_EQ(*result.terminationSignal, SIGKILL);
    EXPECT_TRUE(groupEmptiesWithin(std::stoi(result.standardOutput), 30s))
        << "the ignoring sleep outlived its group's SIGKILL";
}

TEST(ProcessRunnerTests, ReadingAfterExitStopsAtItsLimitWhenABackgroundProcessHoldsThePipe) {
    ProcessRequest request{.argv = {"/bin/sh", "-c", "sleep 60 & echo $!"}, .readAfterExit = 200ms};
    ProcessResult result = ProcessRunner().run(request);
    const pid_t sleeper = std::stoi(result.standardOutput);
    ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(result.succeeded());
    EXPECT_TRUE(result.readCutAfterExit);
}

TEST(ProcessRunnerTests, ReadingAfterExitEndsAtEndOfFileWithoutTheCut) {
    ProcessResult result = ProcessRunner().run(ProcessRequest{.argv = {"/bin/echo", "done"}, .readAfterExit = 60s});
    EXPECT_TRUE(result.succeeded());
    EXPECT_FALSE(result.readCutAfterExit);
    EXPECT_EQ(result.standardOutput, "done\n");
}

TEST(ProcessRunnerTests, KeptBytesPerStreamDropsTheRestWithoutStoppingTheChild) {
    ProcessRequest request{
        .argv = {"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 500000 /dev/zero >&2; echo end >&2"},
        .keptBytesPerStream = 1000};
    ProcessResult result = ProcessRunner().run(request);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, std::string(1000, '\0'));
    EXPECT_EQ(result.standardError, std::string(1000, '\0'));
}

TEST(ProcessRunnerTests, AChildThatEndsWithTheHostIsListedWhileItRuns) {
    ASSERT_EQ(RunningProcessGroups::count(), 0u);
    ProcessResult result;
    std::thread runner([&] {
        result = ProcessRunner().run(ProcessRequest{.argv = {"/bin/sleep", "60"}, .endsWithHost = true});
    });
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (RunningProcessGroups::count() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(RunningProcessGroups::count(), 1u);
    RunningProcessGroups::signalAll(SIGKILL);
    runner.join();
    ASSERT_TRUE(result.terminationSignal);
    EXPECT_EQ(*result.terminationSignal, SIGKILL);
    EXPECT_EQ(RunningProcessGroups::count(), 0u);
}

TEST(FakeProcessRunnerTests, AnswersByArgvAndRecordsRequests) {
    FakeProcessRunner fake;
    fake.respond({"lsof", "-t"}, ProcessResult{.exitCode = 0, .standardOutput = "42\n"});
    fake.respond({"ps"}, [](const ProcessRequest& request) {
        return ProcessResult{.exitCode = 1, .standardOutput = request.standardInput.value_or("")};
    });
    EXPECT_EQ(fake.run(ProcessRequest{.argv = {"lsof", "-t"}}).standardOutput, "42\n");
    EXPECT_EQ(fake.run(ProcessRequest{.argv = {"ps"}, .standardInput = "echo"}).standardOutput, "echo");
    EXPECT_THROW(fake.run(ProcessRequest{.argv = {"lsof"}}), ProcessLaunchError);
    fake.setFallback([](const ProcessRequest&) { return ProcessResult{.exitCode = 9}; });
    EXPECT_EQ(fake.run(ProcessRequest{.argv = {"other"}}).exitCode, 9);
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].argv, (std::vector<std::string>{"lsof"}));
}

}  // namespace
}  // namespace velto
