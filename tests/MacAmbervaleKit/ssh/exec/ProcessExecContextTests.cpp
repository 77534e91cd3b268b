#include "MacAmbervaleKit/ssh/exec/ProcessExecContext.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "platform/ProcessRunner.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The channel as the peer sees it: what arrived on each stream, how much the
// peer's window lets through per turn of the loop, and what the exit report
// found already delivered.
class FakeExecChannel : public IExecChannel {
public:
    std::string out, err, held;
    std::size_t windowPerTurn = std::numeric_limits<std::size_t>::max();
    std::size_t window = std::numeric_limits<std::size_t>::max();
    std::optional<int> exitStatus;
    std::size_t outAtExit = 0, errAtExit = 0;
    SteadyClock::time_point exitAt{};
    bool backlogged = false;

    std::size_t write(ExecStream stream, const char* data, std::size_t size) override {
        EXPECT_FALSE(exitStatus) << "output after the exit report";
        std::size_t n = std::min(size, window);
        window -= n;
        (stream == ExecStream::standardOutput ? out : err).append(data, n);
        return n;
    }
    bool outputBacklogged() override { return backlogged; }
    std::size_t takeHeldInput(char* buffer, std::size_t size) override {
        std::size_t n = std::min(size, held.size());
        std::copy_n(held.data(), n, buffer);
        held.erase(0, n);
        return n;
    }
    void finish(int status) override {
        EXPECT_FALSE(exitStatus) << "the exit was reported twice";
        exitStatus = status;
        outAtExit = out.size();
        errAtExit = err.size();
        exitAt = SteadyClock::now();
    }
    void nextTurn() {
        if (windowPerTurn != std::numeric_limits<std::size_t>::max()) window = windowPerTurn;
    }
};

// What a connection's loop does, for one exec alone. With a limited window
// the loop turns at least every few milliseconds, as window adjustments from
// the peer would wake it.
void drive(ProcessExecContext& exec, FakeExecChannel& channel, bool untilFinished = false,
           std::chrono::seconds limit = 120s) {
    std::vector<pollfd> fds;
    const auto giveUp = SteadyClock::now() + limit;
    while (untilFinished ? !exec.finished() : !exec.exitReported()) {
        ASSERT_LT(SteadyClock::now(), giveUp) << "the exec never ended";
        fds.clear();
        exec.appendPollDescriptors(fds);
        int timeout = channel.windowPerTurn == std::numeric_limits<std::size_t>::max() ? 1000 : 2;
        if (auto at = exec.wakeAt()) {
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - SteadyClock::now()).count();
            timeout = std::clamp<int>(static_cast<int>(wait), 0, timeout);
        }
        ::poll(fds.data(), fds.size(), timeout);
        exec.handleEvents(fds);
        channel.nextTurn();
        exec.pump();
    }
}

ExecLaunch shLaunch(const std::string& script, std::chrono::milliseconds delay = 0ms) {
    ExecLaunch launch;
    launch.command = script;
    launch.executable = "/bin/sh";
    launch.arguments = {"-c", script};
    launch.workingDirectory = "/";
    launch.environment = ProcessRunner::inheritedEnvironment();
    launch.drainDelay = delay;
    launch.reportDelay = delay;
    return launch;
}

struct StatusCase {
    std::string script;
    int status;
};

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, IsReportedFromTheChild) {
    FakeExecChannel channel;
    auto exec = ProcessExecContext::start(shLaunch(GetParam().script), channel);
    drive(*exec, channel);
    EXPECT_EQ(channel.exitStatus, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitStatus,
                         ::testing::Values(StatusCase{"exit 3", 3}, StatusCase{"true", 0},
                                           StatusCase{"kill -9 $$", 9}, StatusCase{"kill -TERM $$", 15},
                                           StatusCase{"exit 255", 255}));

TEST(ProcessExecContext, ALaunchThatFailsReports127WithoutOutput) {
    FakeExecChannel channel;
    auto launch = shLaunch("true");
    launch.executable = "/nonexistent/bash";
    auto exec = ProcessExecContext::start(launch, channel);
    drive(*exec, channel, true);
    EXPECT_EQ(channel.exitStatus, 127);
    EXPECT_EQ(channel.out + channel.err, "");
}

TEST(ProcessExecContext, ADenialPutsItsReasonOnStandardErrorAnd126) {
    FakeExecChannel channel;
    auto exec = ProcessExecContext::denied(ExecDenial{"velto: ticket_expired\n"}, channel);
    drive(*exec, channel, true);
    EXPECT_EQ(channel.exitStatus, 126);
    EXPECT_EQ(channel.err, "velto: ticket_expired\n");
    EXPECT_EQ(channel.errAtExit, channel.err.size());
    EXPECT_EQ(exec->pid(), -1);
}

TEST(ProcessExecContext, EveryOutputByteIsDeliveredBeforeTheExitThroughASmallWindow) {
    FakeExecChannel channel;
    channel.windowPerTurn = 32768;
    channel.window = 0;
    // Both streams end with a tail written right before the exit, and a
    // background writer holds standard output open after the shell is gone.
    auto exec = ProcessExecContext::start(
        shLaunch("head -c 3000000 /dev/zero; (sleep 0.2; printf late-tail) & printf err-tail >&2; exit 4"), channel);
    drive(*exec, channel);
    EXPECT_EQ(channel.exitStatus, 4);
    ASSERT_EQ(channel.out.size(), 3000000u + 9u);
    EXPECT_EQ(channel.out.substr(3000000), "late-tail");
    EXPECT_EQ(channel.err, "err-tail");
    EXPECT_EQ(channel.outAtExit, channel.out.size());
    EXPECT_EQ(channel.errAtExit, channel.err.size());
}

TEST(ProcessExecContext, TheExitWaitsAtLeastTheDialectsDelays) {
    FakeExecChannel channel;
    const auto started = SteadyClock::now();
    auto exec = ProcessExecContext::start(shLaunch("exit 0", 150ms), channel);
    drive(*exec, channel);
    EXPECT_GE(channel.exitAt - started, 300ms);
}

TEST(ProcessExecContext, InputTheChildCannotTakeYetIsHeldAndFedLater) {
    FakeExecChannel channel;
    test::TempDir dir;
    const auto gate = dir / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // The child reads nothing until the test opens the gate, so the pipe fills.
    auto exec = ProcessExecContext::start(shLaunch("cat '" + gate.string() + "'; wc -c"), channel);
    const std::string input(5 * 1024 * 1024, 'i');
    // What the child does not take at once stays with the channel, as libssh
    // keeps unconsumed data in its buffer.
    std::size_t taken = exec->clientData(input.data(), input.size());
    ASSERT_LT(taken, input.size());
    channel.held = input.substr(taken);
    EXPECT_EQ(exec->clientData("x", 1), 0u) << "new data must queue behind held data";
    exec->clientEOF();
    ::close(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
    drive(*exec, channel);
    EXPECT_EQ(channel.exitStatus, 0);
    EXPECT_EQ(channel.out, "5242880\n");
    EXPECT_TRUE(channel.held.empty());
}

TEST(ProcessExecContext, TheChildGetsExactlyTheLaunchsArgumentsEnvironmentAndFolder) {
    test::TempDir dir;
    // Nothing of this process's environment may reach the child, and values
    // with blanks or "=" arrive whole.
    FakeExecChannel envChannel;
    ExecLaunch listing = shLaunch("");
    listing.executable = "/usr/bin/env";
    listing.arguments = {};
    listing.environment = {{"VELTO_A", "one"}, {"VELTO_B", "two words=x"}};
    auto env = ProcessExecContext::start(listing, envChannel);
    drive(*env, envChannel);
    EXPECT_EQ(envChannel.exitStatus, 0);
    EXPECT_EQ(envChannel.out, "VELTO_A=one\nVELTO_B=two words=x\n");

    FakeExecChannel argsChannel;
    ExecLaunch shell = shLaunch("");
    shell.arguments = {"-c", "printf '%s|%s|%s|%s' \"$0\" \"$1\" \"$#\" \"$(pwd -P)\"", "name zero", "arg one"};
    shell.workingDirectory = dir.path();
    auto args = ProcessExecContext::start(shell, argsChannel);
    drive(*args, argsChannel);
    EXPECT_EQ(argsChannel.exitStatus, 0);
    EXPECT_EQ(argsChannel.out, "name zero|arg one|1|" + std::filesystem::canonical(dir.path()).string());
}

TEST(ProcessExecContext, TheChildHoldsNothingAboveStandardError) {
    FakeExecChannel channel;
    // A descriptor this process holds without close-on-exec must not leak.
    int leaky = ::dup(STDOUT_FILENO);
    auto exec = ProcessExecContext::start(shLaunch("ls /proc/self/fd"), channel);
    drive(*exec, channel);
    ::close(leaky);
    EXPECT_EQ(channel.out, "0\n1\n2\n3\n");  // 3 is ls's own directory handle
}

TEST(ProcessExecContext, TheChildHasDefaultSignalHandlingAndItsOwnSession) {
    FakeExecChannel channel;
    // The host ignores SIGPIPE; with that inherited, "yes" would complain
    // about a broken pipe instead of ending quietly.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    auto exec = ProcessExecContext::start(shLaunch("yes | head -c 1 >/dev/null; cut -d' ' -f6 /proc/$$/stat; echo $$"),
                                          channel);
    drive(*exec, channel);
    ::signal(SIGPIPE, previous);
    EXPECT_EQ(channel.err, "");
    auto newline = channel.out.find('\n');
    ASSERT_NE(newline, std::string::npos) << channel.out;
    EXPECT_EQ(channel.out.substr(0, newline + 1), channel.out.substr(newline + 1))
        << "the shell leads a session of its own";
}

TEST(ProcessExecContext, TerminateSendsSIGTERMAndTheChildIsReaped) {
    FakeExecChannel channel;
    auto exec = ProcessExecContext::start(shLaunch("exec sleep 600"), channel);
    const pid_t pid = exec->pid();
    ASSERT_GT(pid, 0);
    exec->terminate();
    drive(*exec, channel, true);
    EXPECT_FALSE(channel.exitStatus) << "a channel that is gone gets no exit report";
    const int result = ::kill(pid, 0);
    const int error = errno;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ESRCH);
}

TEST(ProcessExecContext, ClientEndOfFileReachesTheChild) {
    FakeExecChannel channel;
    auto exec = ProcessExecContext::start(shLaunch("cat; echo done"), channel);
    EXPECT_EQ(exec->clientData("hello ", 6), 6u);
    exec->clientEOF();
    drive(*exec, channel);
    EXPECT_EQ(channel.out, "hello done\n");
}

// Kills what is left of an exec's process group (the child leads one of its
// own) when the test ends, however it ends, so no background process leaks.
struct LeftoverGroup {
    pid_t group;
    ~LeftoverGroup() {
        if (group > 0) ::kill(-group, SIGKILL);
    }
    bool alive() const { return ::kill(-group, 0) == 0; }
};

TEST(ProcessExecContext, ABackgroundProcessHoldingTheOutputOpenDelaysTheExitOnlyByTheQuietGrace) {
    FakeExecChannel channel;
    const auto started = SteadyClock::now();
    auto exec = ProcessExecContext::start(shLaunch("sleep 600 & echo done"), channel);
    LeftoverGroup leftover{exec->pid()};
    ASSERT_GT(leftover.group, 0);
    drive(*exec, channel, false, 30s);
    EXPECT_EQ(channel.exitStatus, 0);
    EXPECT_EQ(channel.out, "done\n");
    EXPECT_GE(channel.exitAt - started, ProcessExecContext::kQuietOutputGrace);
    exec.reset();
    EXPECT_TRUE(leftover.alive()) << "the background process is not the exec's to end";
}

TEST(ProcessExecContext, OutputALeftoverProcessKeepsWritingArrivesBeforeTheExit) {
    FakeExecChannel channel;
    // The writer goes on for longer than the grace, so a grace counted from
    // the child's end rather than from the last byte would cut it short; then
    // it holds the pipe open without writing.
    auto exec = ProcessExecContext::start(
        shLaunch("(i=0; while [ $i -lt 25 ]; do echo line$i; i=$((i+1)); sleep 0.1; done; exec sleep 600) & exit 5"),
        channel);
    LeftoverGroup leftover{exec->pid()};
    ASSERT_GT(leftover.group, 0);
    drive(*exec, channel, false, 60s);
    std::string expected;
    for (int i = 0; i < 25; ++i) expected += "line" + std::to_string(i) + "\n";
    EXPECT_EQ(channel.exitStatus, 5);
    EXPECT_EQ(channel.out, expected);
}

TEST(ProcessExecContext, QuietOutputIsNotJudgedWhileTheConnectionIsBacklogged) {
    FakeExecChannel channel;
    channel.backlogged = true;
    auto exec = ProcessExecContext::start(shLaunch("sleep 600 & echo done"), channel);
    LeftoverGroup leftover{exec->pid()};
    ASSERT_GT(leftover.group, 0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, exec->pid(), 0));
    ASSERT_GE(pidfd, 0);
    pollfd ended{pidfd, POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 30000), 1) << "the child never ended";
    ::close(pidfd);
    // Well past the grace: the backlog keeps "done" unread in the pipe, so
    // the exit must neither be reported nor ask the loop to wake for it.
    const auto quietUntil = SteadyClock::now() + ProcessExecContext::kQuietOutputGrace + 500ms;
    std::vector<pollfd> fds;
    while (SteadyClock::now() < quietUntil) {
        fds.clear();
        exec->appendPollDescriptors(fds);
        ASSERT_EQ(exec->wakeAt(), std::nullopt);
        ::poll(fds.data(), fds.size(), 100);
        exec->handleEvents(fds);
        exec->pump();
    }
    EXPECT_FALSE(channel.exitStatus);

    channel.backlogged = false;
    drive(*exec, channel, false, 30s);
    EXPECT_EQ(channel.out, "done\n");
    EXPECT_EQ(channel.exitStatus, 0);
}

}  // namespace
}  // namespace velto
