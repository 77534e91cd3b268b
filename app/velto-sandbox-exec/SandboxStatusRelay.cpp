#include "SandboxStatusRelay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "WaitStatusReport.hpp"
#include "platform/SandboxCgroup.hpp"
#include "platform/ProcessStartFailure.hpp"
#include "platform/SandboxExecCommand.hpp"

namespace velto {
namespace {

constexpr int kStatusFd = SandboxExecCommand::kStatusFd;

// The signals that end the relay from outside (the call's time-out, a
// closed connection, a terminal's hang-up): taken through a descriptor, so
// that the relay first ends its sandbox and leaves its groups, then ends
// the same way. bwrap's ending comes through it too (SIGCHLD).
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t watchedSignals() {
    sigset_t signals;
    ::sigemptyset(&signals);
    for (const int signal : kEndingSignals) ::sigaddset(&signals, signal);
    ::sigaddset(&signals, SIGCHLD);
    return signals;
}

// The next signal taken from the descriptor; 0 when none is pending.
int takeSignal(int signals) {
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
}

// bwrap's wait status once it has ended; nothing while it runs.
std::optional<int> endedStatus(pid_t pid) {
    int status = 0;
    pid_t ended;
    do {
        ended = ::waitpid(pid, &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended == 0) return std::nullopt;
    return ended == pid ? status : -1;
}

// In the forked child: the pipe's write end at the agreed descriptor, open
// across exec; nothing else of the pipe, and the signal mask the relay
// started with.
[[noreturn]] void execBubblewrap(char* const* bwrapArgv, int readEnd, int writeEnd, const sigset_t& mask) {
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::close(readEnd);
    if (writeEnd == kStatusFd) {
        ::fcntl(kStatusFd, F_SETFD, 0);
    } else if (::dup2(writeEnd, kStatusFd) < 0) {
        std::fprintf(stderr, "velto-sandbox-exec: dup2: %s\n", std::strerror(errno));
        ::_exit(127);
    }
    ::execv(bwrapArgv[0], bwrapArgv);
    std::fprintf(stderr, "velto-sandbox-exec: cannot run %s: %s\n", bwrapArgv[0], std::strerror(errno));
    ::_exit(127);
}

// The relay keeps no copy of the command's streams, so their end is the
// sandbox's end alone.
void letGoOfStreams() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The host, held by a descriptor that becomes readable when it has ended,
// however it ended (kill -9 included). A parent-death signal would not do:
// the kernel sends it when the thread that started us ends, and the host
// starts sandboxes from worker threads that come and go. Opened before
// anything else and checked against getppid() afterwards, so a host that
// ended meanwhile (we were handed to a reaper) is seen too; -1 when this
// kernel has no pidfds.
int watchHost() {
    const pid_t host = ::getppid();
    const int watched = openPidfd(host);
    if (watched >= 0 && ::getppid() != host) {
        ::close(watched);
        return -2;
    }
    return watched;
}

// How long bwrap gets to end once the sandbox's init was told to go (its
// status pipe closed): the init ends at once, and with it everything in the
// sandbox, then bwrap. Only a hang runs into it.
constexpr std::chrono::milliseconds kEndingGrace{5000};

// Ends the sandbox from outside: the status pipe's read end closed ends the
// init, the namespace's first process, and the kernel then ends every
// process inside before bwrap sees it go, so the teammate's groups hold none
// of this sandbox's processes once bwrap has ended. bwrap is killed only
// when it outstays the grace.
int endSandbox(pid_t bubblewrap, int signals, int statusReadEnd) {
    ::close(statusReadEnd);
    const auto deadline = std::chrono::steady_clock::now() + kEndingGrace;
    for (;;) {
        if (const auto ended = endedStatus(bubblewrap)) return *ended;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd watched{signals, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) > 0) takeSignal(signals);
    }
    ::kill(bubblewrap, SIGKILL);
    return waitFor(bubblewrap);
}

// How bwrap's wait ended: its wait status, and the signal that ended the
// relay's wait from outside (0: none).
struct Waited {
    int status;
    int signal;
};

// Waits for bwrap; when the host ends first, or the relay is told to end,
// the sandbox is ended (endSandbox). A host that ended makes the relay end
// as killed.
Waited waitForBubblewrap(pid_t bubblewrap, int host, int signals, int& statusReadEnd) {
    for (;;) {
        if (const auto ended = endedStatus(bubblewrap)) return {*ended, 0};
        pollfd watched[2] = {{signals, POLLIN, 0}, {host, POLLIN, 0}};
        if (::poll(watched, host >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return {waitFor(bubblewrap), 0};
        }
        int signal = host >= 0 && watched[1].revents != 0 ? SIGKILL : 0;
        while (const int taken = watched[0].revents != 0 ? takeSignal(signals) : 0) {
            if (taken != SIGCHLD && signal == 0) signal = taken;
        }
        if (signal == 0) continue;
        const int ended = endSandbox(bubblewrap, signals, statusReadEnd);
        statusReadEnd = -1;
        return {ended, signal};
    }
}

// The relay's children now: what is left of a sandbox whose bwrap ended
// first (its init, handed to the relay as the subreaper).
std::vector<pid_t> children() {
    std::vector<pid_t> pids;
    FILE* listed = std::fopen(("/proc/self/task/" + std::to_string(::getpid()) + "/children").c_str(), "re");
    if (!listed) return pids;
    int pid = 0;
    while (std::fscanf(listed, "%d", &pid) == 1) pids.push_back(pid);
    std::fclose(listed);
    return pids;
}

// Waits until no child of the relay is left. bwrap ended by a signal (the
// host's signal to the whole process group reaches it too) can leave the
// sandbox's init running for a moment; the relay, its subreaper, collects
// it, and the kernel ends every process of the sandbox before the init's
// end is seen, so the teammate's groups then hold nothing of this sandbox.
// The init was told to end (its status pipe closed); one that outstays the
// grace is killed. Answers an ending signal taken meanwhile, or 0.
int collectLeftChildren(int signals) {
    int told = 0;
    bool killed = false;
    auto deadline = std::chrono::steady_clock::now() + kEndingGrace;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, WNOHANG);
        if (ended > 0 || (ended < 0 && errno == EINTR)) continue;
        if (ended < 0) return told;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (killed) return told;
            for (const pid_t child : children()) ::kill(child, SIGKILL);
            killed = true;
            deadline = std::chrono::steady_clock::now() + kEndingGrace;
            continue;
        }
        pollfd watched{signals, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
        while (const int signal = takeSignal(signals)) {
            if (signal != SIGCHLD && told == 0) told = signal;
        }
    }
}

// An ending signal that came while the relay was still getting ready ends
// it as it would have; otherwise this returns.
void endIfTold(int signals) {
    while (const int signal = takeSignal(signals)) {
        if (signal != SIGCHLD) WaitStatusReport::endLike(signal);
    }
}

// Refuses before bwrap runs: why, and what of leaving the groups failed, on
// the command's error stream.
int refuse(const std::string& why, const std::string& failures = {}) {
    std::fprintf(stderr, "velto-sandbox-exec: %s\n", why.c_str());
    if (!failures.empty()) std::fprintf(stderr, "velto-sandbox-exec: %s\n", failures.c_str());
    return 127;
}

// Out of the groups joined (a step after them failed), then ended as told
// meanwhile, or refused with why.
int leaveAndRefuse(const SandboxCgroup::Placement& placed, int signals, const std::string& why) {
    const std::string failures = SandboxCgroup::leave(placed);
    endIfTold(signals);
    return refuse(why, failures);
}

}  // namespace

int SandboxStatusRelay::run(char* const* bwrapArgv, const char* teammate, const SandboxCgroup::Limits& limits,
                            const char* lockFolder) {
    const int host = watchHost();
    if (host == -2) return 128 + SIGKILL;
    // What bwrap leaves behind comes to the relay, which ends it before it
    // leaves the teammate's groups.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const sigset_t watchedSet = watchedSignals();
    sigset_t started;
    ::sigprocmask(SIG_BLOCK, &watchedSet, &started);
    const int signals = ::signalfd(-1, &watchedSet, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) {
        std::fprintf(stderr, "velto-sandbox-exec: signalfd: %s\n", std::strerror(errno));
        return 127;
    }
    const auto placed = teammate ? SandboxCgroup::place(teammate, limits, lockFolder ? lockFolder : "", signals)
                                 : SandboxCgroup::Placement{};
    if (!placed.refusal.empty()) {
        endIfTold(signals);
        // The command's client reads why on its error stream; bwrap never runs.
        return refuse("teammate sandbox unavailable: " + placed.refusal);
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return leaveAndRefuse(placed, signals, std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        std::string why = "fork: " + ProcessStartFailure::describe(error);
        if (error == EAGAIN && limits.pids != 0) {
            why += "; the teammate's processes may number " + std::to_string(limits.pids) + " at most";
        }
        ::close(ends[0]);
        ::close(ends[1]);
        return leaveAndRefuse(placed, signals, why);
    }
    if (pid == 0) execBubblewrap(bwrapArgv, ends[0], ends[1], started);
    ::close(ends[1]);
    letGoOfStreams();
    int statusReadEnd = ends[0];
    Waited waited = waitForBubblewrap(pid, host, signals, statusReadEnd);
    if (waited.status >= 0 && WIFSIGNALED(waited.status) && statusReadEnd >= 0) {
        // bwrap killed from outside: its sandbox is told to end too.
        ::close(statusReadEnd);
        statusReadEnd = -1;
    }
    const int told = collectLeftChildren(signals);
    if (waited.signal == 0) waited.signal = told;
    // A leave that fails from here on has no stream to be told on: what it
    // leaves, the host's next start removes, and logs what it cannot.
    SandboxCgroup::leave(placed);
    if (waited.signal != 0) WaitStatusReport::endLike(waited.signal);
    const int bubblewrap = waited.status;
    if (bubblewrap < 0) return 127;
    // bwrap killed from outside: the command was ended with it.
    if (WIFSIGNALED(bubblewrap)) WaitStatusReport::endLike(bubblewrap);
    if (auto command = WaitStatusReport::receive(statusReadEnd)) WaitStatusReport::endLike(*command);
    WaitStatusReport::endLike(bubblewrap);
}

}  // namespace velto
