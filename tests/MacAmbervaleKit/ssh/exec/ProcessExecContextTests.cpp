#include "MacAmbervaleKit/ssh/exec/ProcessExecContext.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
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
    std::optional<int> exitSignal;
    std::size_t outAtExit = 0, errAtExit = 0;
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
    void finish(const ChildExit& exit) override {
        EXPECT_FALSE(exitStatus) << "the exit was reported twice";
        exitStatus = exit.status;
        exitSignal = exit.signal;
        outAtExit = out.size();
        errAtExit = err.size();
    }
    void nextTurn() {
        if (windowPerTurn != std::numeric_limits<std::size_t>::max()) window = windowPerTurn;
    }
};

// One turn of a connection's loop, for one exec alone. With a limited window
// the loop turns at least every few milliseconds, as window adjustments from
// the peer would wake it. The limit on real time only detects a hang.
void turn(ProcessExecContext& exec, FakeExecChannel& channel) {
    std::vector<pollfd> fds;
    exec.appendPollDescriptors(fds);
    int timeout = channel.windowPerTurn == std::numeric_limits<std::size_t>::max() ? 100 : 2;
    if (auto at = exec.wakeAt()) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - exec.clock().now()).count();
        timeout = std::clamp<int>(static_cast<int>(wait), 0, timeout);
    }
    ::poll(fds.data(), fds.size(), timeout);
    exec.handleEvents(fds);
    channel.nextTurn();
    exec.pump();
}

// Turns the loop until `done` holds; false when it never does.
template <class Done>
bool driveUntil(ProcessExecContext& exec, FakeExecChannel& channel, Done done, std::chrono::seconds limit = 120s) {
    const auto giveUp = SteadyClock::now() + limit;
    while (!done()) {
        if (SteadyClock::now() > giveUp) return false;
        turn(exec, channel);
    }
    return true;
}

void drive(ProcessExecContext& exec, FakeExecChannel& channel, bool untilFinished = false,
           std::chrono::seconds limit = 120s) {
    const bool ended = driveUntil(
        exec, channel, [&] { return untilFinished ? exec.finished() : exec.exitReported(); }, limit);
    ASSERT_TRUE(ended) << "the exec never ended";
}

// The delays of a native command that reads no script from the client.
constexpr auto kDrainDelay = 120ms;
constexpr auto kReportDelay = 180ms;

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

ExecLaunch onTerminal(ExecLaunch launch, int columns = 132, int rows = 40) {
    launch.terminal = TerminalRequest{"xterm-256color", columns, rows};
    return launch;
}

struct StatusCase {
    std::string script;
    int status;
    std::optional<int> signal;
    bool terminal;
};

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, IsReportedFromTheChildWithTheSignalThatEndedIt) {
    FakeExecChannel channel;
    auto launch = shLaunch(GetParam().script);
    auto exec = ProcessExecContext::start(GetParam().terminal ? onTerminal(launch) : launch, channel);
    drive(*exec, channel);
    EXPECT_EQ(channel.exitStatus, GetParam().status);
    EXPECT_EQ(channel.exitSignal, GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    ::testing::Values(StatusCase{"exit 3", 3, std::nullopt, false}, StatusCase{"true", 0, std::nullopt, false},
                      StatusCase{"kill -9 $$", 9, SIGKILL, false}, StatusCase{"kill -TERM $$", 15, SIGTERM, false},
                      StatusCase{"exit 255", 255, std::nullopt, false}, StatusCase{"exit 3", 3, std::nullopt, true},
                      StatusCase{"kill -TERM $$", 15, SIGTERM, true}, StatusCase{"kill -9 $$", 9, SIGKILL, true}));

// A script piped into a login shell: its output on each stream, then its
// own exit status; the shell reads the script to its end-of-file.
TEST(ProcessExecContext, APipedShellRunsTheClientsScriptAndReportsItsStatus) {
    test::TempDir home;
    std::map<std::string, std::string> base{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
    ProcessExecDelegate delegate(home.path(), std::make_shared<DisarmedTeamIsolation>(), base, "/bin/sh");
    struct Case {
        std::string script;
        std::string out, err;
        int status;
    };
    const std::vector<Case> cases{
        {"echo piped-$((6*7))\necho to-err >&2\nexit 3\necho never\n", "piped-42\n", "to-err\n", 3},
        {"cat <<'EOF'\nheredoc $HOME\nEOF\n", "heredoc $HOME\n", "", 0},
        {"false\n", "", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        FakeExecChannel channel;
        auto launch = std::get<ExecLaunch>(delegate.planPipedShell({"", {}, "velto"}));
        auto exec = ProcessExecContext::start(launch, channel);
        EXPECT_EQ(exec->clientData(c.script.data(), c.script.size()), c.script.size());
        exec->clientEOF();
        drive(*exec, channel, true);
        EXPECT_EQ(channel.out, c.out);
        EXPECT_EQ(channel.err, c.err);
        EXPECT_EQ(channel.exitStatus, c.status);
        EXPECT_FALSE(channel.exitSignal);
    }
}

// A command that cannot start ends 127 and says why on its error stream, as
// a shell would: a program that is not there, and a host out of processes
// (here its account's RLIMIT_NPROC of 0, in a child process that runs the
// exec as an account that is not root, whom the limit binds).
TEST(ProcessExecContext, ALaunchThatFailsReports127AndWhyOnStandardError) {
    FakeExecChannel channel;
    auto launch = shLaunch("true");
    launch.executable = "/nonexistent/bash";
    auto exec = ProcessExecContext::start(launch, channel);
    drive(*exec, channel, true);
    EXPECT_EQ(channel.exitStatus, 127);
    EXPECT_EQ(channel.out, "");
    EXPECT_EQ(channel.err, std::string("velto: cannot start the command: ") + std::strerror(ENOENT) + "\n");

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        if ((::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ||
            ::setrlimit(RLIMIT_NPROC, &none) != 0) {
            ::_exit(3);
        }
        FakeExecChannel limited;
        auto started = ProcessExecContext::start(shLaunch("true"), limited);
        while (!started->finished()) turn(*started, limited);
        const std::string said = std::to_string(limited.exitStatus.value_or(-1)) + "\n" + limited.err;
        ::_exit(::write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 4);
    }
    ::close(report[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, std::string("127\nvelto: cannot start the command: ") + std::strerror(EAGAIN) +
                        " (out of processes: a limit on how many may run at once is reached)\n");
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
    // background writer holds standard output open after the shell is gone;
    // on a clock that stands still its tail always comes within the bound.
    ManualClock clock;
    auto exec = ProcessExecContext::start(
        shLaunch("head -c 3000000 /dev/zero; (sleep 0.2; printf late-tail) & printf err-tail >&2; exit 4", 150ms),
        channel, clock);
    drive(*exec, channel);
    EXPECT_EQ(channel.exitStatus, 4);
    ASSERT_EQ(channel.out.size(), 3000000u + 9u);
    EXPECT_EQ(channel.out.substr(3000000), "late-tail");
    EXPECT_EQ(channel.err, "err-tail");
    EXPECT_EQ(channel.outAtExit, channel.out.size());
    EXPECT_EQ(channel.errAtExit, channel.err.size());
}

TEST(ProcessExecContext, TheExitIsReportedOnceTheOutputHasEndedWithoutWaitingForTheDelays) {
    // On a clock that never moves, only the end of the output can let the
    // exit go out.
    ManualClock clock;
    for (const bool terminal : {false, true}) {
        FakeExecChannel channel;
        auto launch = shLaunch("printf last; exit 3", 150ms);
        auto exec = ProcessExecContext::start(terminal ? onTerminal(launch) : launch, channel, clock);
        drive(*exec, channel);
        EXPECT_EQ(channel.exitStatus, 3);
        EXPECT_EQ(channel.out, "last");
        EXPECT_EQ(channel.outAtExit, channel.out.size());
    }
}

TEST(ProcessExecContext, ALargeBurstRightBeforeTheExitArrivesWholeAndInOrder) {
    FakeExecChannel channel;
    channel.windowPerTurn = 65536;
    channel.window = 0;
    ManualClock clock;
    auto exec = ProcessExecContext::start(shLaunch("seq 1 1500000; exit 0", 150ms), channel, clock);
    drive(*exec, channel);
    std::string expected;
    for (int i = 1; i <= 1500000; ++i) (expected += std::to_string(i)) += '\n';
    ASSERT_GT(expected.size(), 10u * 1000 * 1000);
    EXPECT_EQ(channel.exitStatus, 0);
    EXPECT_TRUE(channel.out == expected) << "the burst arrived cut or out of order (" << channel.out.size() << " of "
                                         << expected.size() << " bytes)";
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

// The exit is due once the child has ended and nothing is left to forward:
// the context then asks to be woken at that time.
bool exitAwaited(ProcessExecContext& exec) { return exec.wakeAt().has_value(); }

TEST(ProcessExecContext, ABackgroundProcessHoldingTheOutputOpenDelaysTheExitByTheDialectsDelaysAtMost) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "on pipes");
        FakeExecChannel channel;
        ManualClock clock;
        // Deaf from its start to the hangup a terminal's end sends, as a
        // daemon would be (the ignored signal is inherited).
        auto launch = shLaunch("trap '' HUP; sleep 600 & echo done", kDrainDelay);
        launch.reportDelay = kReportDelay;
        auto exec = ProcessExecContext::start(terminal ? onTerminal(launch) : launch, channel, clock);
        LeftoverGroup leftover{exec->pid()};
        ASSERT_GT(leftover.group, 0);
        ASSERT_TRUE(driveUntil(*exec, channel, [&] { return exitAwaited(*exec); }, 30s));
        EXPECT_EQ(*exec->wakeAt(), clock.now() + kDrainDelay + kReportDelay);
        clock.advance(kDrainDelay + kReportDelay - 1ms);
        turn(*exec, channel);
        EXPECT_FALSE(channel.exitStatus) << "reported before the bound";
        clock.advance(1ms);
        turn(*exec, channel);
        EXPECT_EQ(channel.exitStatus, 0) << "not reported at the bound";
        EXPECT_EQ(channel.out, terminal ? "done\r\n" : "done\n");
        exec.reset();
        EXPECT_TRUE(leftover.alive()) << "the background process is not the exec's to end";
    }
}

TEST(ProcessExecContext, OutputALeftoverProcessKeepsWritingArrivesBeforeTheExit) {
    FakeExecChannel channel;
    ManualClock clock;
    // The writer goes on after the child's end; then it holds the pipe open
    // without writing.
    auto launch = shLaunch(
        "(i=0; while [ $i -lt 25 ]; do echo line$i; i=$((i+1)); sleep 0.1; done; exec sleep 600) & exit 5", 150ms);
    auto exec = ProcessExecContext::start(launch, channel, clock);
    LeftoverGroup leftover{exec->pid()};
    ASSERT_GT(leftover.group, 0);
    ASSERT_TRUE(driveUntil(*exec, channel, [&] { return exitAwaited(*exec); }, 30s));
    // The bound counts from the last byte, not from the child's end: past it
    // since the end but not since the next line, the exit still waits.
    clock.advance(200ms);
    const std::size_t before = channel.out.size();
    ASSERT_TRUE(driveUntil(*exec, channel, [&] { return channel.out.size() > before || channel.exitStatus; }, 30s));
    clock.advance(200ms);
    turn(*exec, channel);
    std::string expected;
    for (int i = 0; i < 25; ++i) expected += "line" + std::to_string(i) + "\n";
    if (channel.out != expected) {
        EXPECT_FALSE(channel.exitStatus) << "output cut short at " << channel.out.size();
    }
    ASSERT_TRUE(driveUntil(*exec, channel, [&] { return channel.out == expected; }, 60s)) << channel.out;
    clock.advance(300ms);
    drive(*exec, channel, false, 30s);
    EXPECT_EQ(channel.exitStatus, 5);
    EXPECT_EQ(channel.out, expected);
}

// The answer a job sends on a FIFO the test holds open both ways (so the
// job's open never waits and the test never reads end-of-file); empty when
// none came within the bound.
std::string lineFromFifo(int fd, int timeoutMs = 60000) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1) return {};
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(ProcessExecContext, ALeftoverProcessWritesOnAfterTheExitReportUntilItEnds) {
    FakeExecChannel channel;
    ManualClock clock;
    LeftoverOutputDrain drain;
    test::TempDir dir;
    const auto gate = dir / "gate", answer = dir / "answer";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
    const int answerFd = ::open(answer.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(answerFd, 0);
    // The job waits for the gate, which opens only after the exit report,
    // then writes more than a pipe holds to each stream and says how its
    // writers ended: 141 for one killed by SIGPIPE.
    const std::string job = "read go < '" + gate.string() +
                            "'; head -c 300000 /dev/zero; o=$?; head -c 300000 /dev/zero >&2; e=$?; "
                            "echo \"$o $e\" > '" + answer.string() + "'";
    auto exec = ProcessExecContext::start(shLaunch("(" + job + ") & echo started", 100ms), channel, clock, drain);
    LeftoverGroup leftover{exec->pid()};
    ASSERT_GT(leftover.group, 0);
    ASSERT_TRUE(driveUntil(*exec, channel, [&] { return exitAwaited(*exec); }, 30s));
    clock.advance(200ms);
    drive(*exec, channel, true, 30s);
    EXPECT_EQ(channel.exitStatus, 0);
    EXPECT_EQ(channel.out, "started\n");
    EXPECT_EQ(drain.held(), 2u) << "both streams of the job are read on";
    exec.reset();

    const int gateFd = ::open(gate.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(gateFd, 0);
    ASSERT_EQ(::write(gateFd, "go\n", 3), 3);
    EXPECT_EQ(lineFromFifo(answerFd), "0 0\n") << "the job's writes after the report failed";
    const auto giveUp = SteadyClock::now() + 60s;
    while (drain.held() > 0 && SteadyClock::now() < giveUp) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(drain.held(), 0u) << "the drain still holds the pipes of an ended job";
    EXPECT_TRUE(channel.err.empty());
    ::close(gateFd);
    ::close(answerFd);
}

TEST(ProcessExecContext, QuietOutputIsNotJudgedWhileTheConnectionIsBacklogged) {
    FakeExecChannel channel;
    channel.backlogged = true;
    ManualClock clock;
    auto exec = ProcessExecContext::start(shLaunch("sleep 600 & echo done", 150ms), channel, clock);
    LeftoverGroup leftover{exec->pid()};
    ASSERT_GT(leftover.group, 0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, exec->pid(), 0));
    ASSERT_GE(pidfd, 0);
    pollfd ended{pidfd, POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 30000), 1) << "the child never ended";
    ::close(pidfd);
    // Well past the bound: the backlog keeps "done" unread in the pipe, so
    // the exit must neither be reported nor ask the loop to wake for it.
    std::vector<pollfd> fds;
    for (int round = 0; round < 5; ++round) {
        clock.advance(1s);
        fds.clear();
        exec->appendPollDescriptors(fds);
        ASSERT_EQ(exec->wakeAt(), std::nullopt);
        ::poll(fds.data(), fds.size(), 10);
        exec->handleEvents(fds);
        exec->pump();
    }
    EXPECT_FALSE(channel.exitStatus);

    channel.backlogged = false;
    ASSERT_TRUE(driveUntil(*exec, channel, [&] { return channel.out == "done\n"; }, 30s));
    clock.advance(300ms);
    drive(*exec, channel, false, 30s);
    EXPECT_EQ(channel.out, "done\n");
    EXPECT_EQ(channel.exitStatus, 0);
}

TEST(ProcessExecContext, ACommandOnATerminalRunsOnOneOfTheRequestedSizeThatFollowsWindowChanges) {
    FakeExecChannel channel;
    auto exec = ProcessExecContext::start(onTerminal(shLaunch("tty; stty size; read line; stty size")), channel);
    ASSERT_TRUE(driveUntil(*exec, channel, [&] { return channel.out.find("40 132\r\n") != std::string::npos; }))
        << channel.out;
    EXPECT_EQ(channel.out.rfind("/dev/pts/", 0), 0u) << channel.out;
    exec->windowChange(100, 30);
    EXPECT_EQ(exec->clientData("\n", 1), 1u);
    drive(*exec, channel);
    EXPECT_EQ(channel.exitStatus, 0);
    EXPECT_NE(channel.out.find("30 100\r\n"), std::string::npos) << channel.out;
    EXPECT_EQ(channel.err, "");
}

TEST(ProcessExecContext, ACommandOnPipesHasNoTerminal) {
    FakeExecChannel channel;
    auto exec = ProcessExecContext::start(shLaunch("tty"), channel);
    drive(*exec, channel);
    EXPECT_EQ(channel.out, "not a tty\n");
}

// The client's output closed (`ssh host cmd | head`): what the command
// prints next meets a pipe without a reader, as under a local pipeline,
// while its input, its standard error and its exit go on.
struct StoppedReadingCase {
    std::string script;
    std::string input;
    std::string errors;
    int status;
    std::optional<int> signal;
};

class ClientStopsReading : public ::testing::TestWithParam<StoppedReadingCase> {};

TEST_P(ClientStopsReading, TheCommandsNextWriteFailsAndTheRestOfTheChannelGoesOn) {
    FakeExecChannel channel;
    auto exec = ProcessExecContext::start(shLaunch(GetParam().script), channel);
    ASSERT_TRUE(driveUntil(*exec, channel, [&] { return !channel.out.empty(); })) << "the command printed nothing";
    exec->clientStoppedReading();
    const std::size_t delivered = channel.out.size();
    EXPECT_EQ(exec->clientData(GetParam().input.data(), GetParam().input.size()), GetParam().input.size());
    exec->clientEOF();
    drive(*exec, channel);
    EXPECT_EQ(channel.out.size(), delivered) << "standard output went on after the client stopped reading";
    EXPECT_EQ(channel.err, GetParam().errors);
    EXPECT_EQ(channel.exitStatus, GetParam().status);
    EXPECT_EQ(channel.exitSignal, GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientStopsReading,
    ::testing::Values(
        // An endless writer dies of SIGPIPE, and the client is told so.
        StoppedReadingCase{"exec yes", "", "", SIGPIPE, SIGPIPE},
        // A script goes on after its writer's death: it still reads its
        // input and writes its standard error, and its own status counts.
        StoppedReadingCase{"echo first; read line; echo \"got $line\" >&2; yes; echo \"yes ended $?\" >&2; exit 7",
                           "hello\n", "got hello\nyes ended 141\n", 7, std::nullopt}));

TEST(ProcessExecContext, OnATerminalTheClientsInputStillReachesACommandWhoseOutputIsNoLongerRead) {
    FakeExecChannel channel;
    auto exec = ProcessExecContext::start(onTerminal(shLaunch("echo ready; read code; exit $code")), channel);
    ASSERT_TRUE(driveUntil(*exec, channel, [&] { return channel.out.find("ready") != std::string::npos; }))
        << channel.out;
    exec->clientStoppedReading();
    EXPECT_EQ(exec->clientData("5\n", 2), 2u);
    drive(*exec, channel);
    EXPECT_EQ(channel.exitStatus, 5);
    EXPECT_EQ(channel.exitSignal, std::nullopt);
}

// A terminal that the client neither reads nor writes any more hangs up, as
// one whose window was closed: the command gets SIGHUP, whichever of the two
// ends came first.
TEST(ProcessExecContext, ATerminalTheClientNeitherReadsNorWritesHangsUp) {
    for (const bool inputEndsFirst : {true, false}) {
        FakeExecChannel channel;
        auto exec = ProcessExecContext::start(onTerminal(shLaunch("exec yes")), channel);
        ASSERT_TRUE(driveUntil(*exec, channel, [&] { return !channel.out.empty(); }));
        if (inputEndsFirst) exec->clientEOF();
        exec->clientStoppedReading();
        if (!inputEndsFirst) exec->clientEOF();
        drive(*exec, channel);
        EXPECT_EQ(channel.exitSignal, SIGHUP) << "input ends first: " << inputEndsFirst;
    }
}

}  // namespace
}  // namespace velto
