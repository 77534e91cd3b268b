#include "platform/ChildLaunch.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

#include "platform/DescriptorLimit.hpp"

namespace velto {
namespace {

// Everything the forked child does, prepared by the parent.
struct ChildPlan {
    const ChildLaunch::Stream* streams;
    int streamCount;
    const char* directory;
    ChildLaunch::Group group;
    const sigset_t* defaults;
    const char* program;
    char* const* argv;
    char* const* envp;
    ChildLaunch::Lookup lookup;
    int statusPipe;
};

// Between fork and exec: only system calls.
int placeStream(const ChildLaunch::Stream& stream) {
    if (stream.source < 0) {
        const int opened = ::open("/dev/null", stream.flags | O_CLOEXEC);
        if (opened < 0) return errno;
        if (opened == stream.target) return ::fcntl(opened, F_SETFD, 0) == 0 ? 0 : errno;
        const int placed = ::dup2(opened, stream.target);
        ::close(opened);
        return placed < 0 ? errno : 0;
    }
    // dup2 onto itself keeps close-on-exec; the copy must outlive exec.
    if (stream.source == stream.target) return ::fcntl(stream.target, F_SETFD, 0) == 0 ? 0 : errno;
    return ::dup2(stream.source, stream.target) < 0 ? errno : 0;
}

int enterGroup(ChildLaunch::Group group) {
    if (group == ChildLaunch::Group::session && ::setsid() < 0) return errno;
    if (group == ChildLaunch::Group::own && ::setpgid(0, 0) != 0) return errno;
    return 0;
}

// A handler of the host must not run in the child (it would act on the
// host's descriptors and state), and the chosen signals lose an ignore.
void resetSignals(const sigset_t* defaults) {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        const bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        const bool chosen = defaults != nullptr && sigismember(defaults, signal) == 1;
        if (!handled && !(chosen && current.sa_handler == SIG_IGN)) continue;
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal, &fallback, nullptr);
    }
}

int prepareChild(const ChildPlan& plan) {
    resetSignals(plan.defaults);
    if (const int error = enterGroup(plan.group)) return error;
    for (int index = 0; index < plan.streamCount; ++index) {
        if (const int error = placeStream(plan.streams[index])) return error;
    }
    if (plan.directory && ::chdir(plan.directory) != 0) return errno;
    const auto status = static_cast<unsigned>(plan.statusPipe);
    if (status > 3) ::close_range(3, status - 1, 0);
    ::close_range(status + 1, UINT_MAX, 0);
    DescriptorLimit::restoreInChild();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    return 0;
}

// A failure reports its errno on the status pipe, whose close-on-exec end
// tells the parent that exec worked.
[[noreturn]] void runChild(const ChildPlan& plan) {
    int error = prepareChild(plan);
    if (error == 0) {
        if (plan.lookup == ChildLaunch::Lookup::searchPATH) {
            ::execvpe(plan.program, plan.argv, plan.envp);
        } else {
            ::execve(plan.program, plan.argv, plan.envp);
        }
        error = errno;
    }
    [[maybe_unused]] const auto written = ::write(plan.statusPipe, &error, sizeof error);
    ::_exit(127);
}

// A close-on-exec pipe whose ends are above 2, so no standard stream the
// child places can land on them.
int openStatusPipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    for (int side = 0; side < 2; ++side) {
        if (fds[side] > 2) continue;
        const int moved = ::fcntl(fds[side], F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        ::close(fds[side]);
        fds[side] = moved;
        if (moved < 0) {
            if (fds[1 - side] >= 0) ::close(fds[1 - side]);
            return error;
        }
    }
    return 0;
}

// Signals wait until the child has set its handlers back (it unblocks them
// last), so no handler of the host runs in it. The parent's errno is fork's.
pid_t forkWithSignalsHeld(const ChildPlan& plan) {
    sigset_t all;
    sigset_t callers;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &callers);
    const pid_t child = ::fork();
    if (child == 0) runChild(plan);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    errno = forkError;
    return child;
}

int reportedError(int statusRead) {
    int error = 0;
    ssize_t got;
    while ((got = ::read(statusRead, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace

ChildLaunch& ChildLaunch::stream(int target, int source) {
    if (target < 0 || target > 2 || streamCount_ == static_cast<int>(streams_.size())) {
        throw std::invalid_argument("ChildLaunch: a standard stream is 0, 1 or 2, each once");
    }
    streams_[static_cast<size_t>(streamCount_++)] = Stream{target, source, 0};
    return *this;
}

ChildLaunch& ChildLaunch::nullStream(int target, int flags) {
    stream(target, 0);
    streams_[static_cast<size_t>(streamCount_ - 1)] = Stream{target, -1, flags};
    return *this;
}

ChildLaunch& ChildLaunch::directory(std::string folder) {
    directory_ = std::move(folder);
    directorySet_ = true;
    return *this;
}

ChildLaunch& ChildLaunch::group(Group group) {
    group_ = group;
    return *this;
}

ChildLaunch& ChildLaunch::defaultSignals(const sigset_t& signals) {
    defaults_ = signals;
    defaultsSet_ = true;
    return *this;
}

ChildLaunch& ChildLaunch::allSignalsDefault() {
    sigset_t all;
    sigfillset(&all);
    return defaultSignals(all);
}

int ChildLaunch::start(pid_t& pid, const char* program, char* const argv[], char* const envp[],
                       Lookup lookup) const {
    int status[2];
    if (const int error = openStatusPipe(status)) return error;
    const ChildPlan plan{streams_.data(),
                         streamCount_,
                         directorySet_ ? directory_.c_str() : nullptr,
                         group_,
                         defaultsSet_ ? &defaults_ : nullptr,
                         program,
                         argv,
                         envp,
                         lookup,
                         status[1]};
    const pid_t child = forkWithSignalsHeld(plan);
    const int forkError = errno;
    ::close(status[1]);
    if (child < 0) {
        ::close(status[0]);
        return forkError;
    }
    const int error = reportedError(status[0]);
    ::close(status[0]);
    if (error != 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    pid = child;
    return 0;
}

}  // namespace velto
