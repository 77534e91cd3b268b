#include "platform/StdioChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/ChildReaper.hpp"
#include "platform/DescriptorLimit.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/RunningProcessGroups.hpp"

namespace velto {
namespace {

[[noreturn]] void throwStdioLaunchError(int error, const std::string& what) {
    throw ProcessLaunchError(error, what + ": " + std::strerror(error));
}

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Both ends close-on-exec and above 2, so that the child's dup2 onto 0..2
// always makes a new descriptor without close-on-exec.
std::pair<int, int> makeStdioPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throwStdioLaunchError(errno, "cannot create a pipe");
    for (int& fd : fds) {
        if (fd > 2) continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
    }
    if (fds[0] < 0 || fds[1] < 0) {
        const int error = errno;
        closeIfOpen(fds[0]);
        closeIfOpen(fds[1]);
        throwStdioLaunchError(error, "cannot move a pipe descriptor");
    }
    return {fds[0], fds[1]};
}

struct Pipes {
    std::pair<int, int> in{-1, -1}, out{-1, -1}, err{-1, -1}, status{-1, -1};
    ~Pipes() {
        for (auto* pipe : {&in, &out, &err, &status}) {
            closeIfOpen(pipe->first);
            closeIfOpen(pipe->second);
        }
    }
};

// The texts as the exec call wants them, made before fork: the child may only
// make system calls.
struct ExecVectors {
    std::vector<std::string> environmentTexts;
    std::vector<char*> argv;
    std::vector<char*> envp;

    explicit ExecVectors(const StdioChildProcess::Options& options) {
        for (const auto& argument : options.argv) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        for (const auto& [name, value] : options.environment) environmentTexts.push_back(name + "=" + value);
        for (auto& text : environmentTexts) envp.push_back(text.data());
        envp.push_back(nullptr);
    }
};

void closeRange(unsigned first, unsigned last) { ::syscall(SYS_close_range, first, last, 0U); }

// Between fork and exec: only system calls. A failure reports its errno on
// the status pipe, whose close-on-exec end tells the parent that exec worked.
[[noreturn]] void becomeChild(const Pipes& pipes, const ExecVectors& exec, const char* directory, pid_t parent) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the request above was made.
    if (::getppid() != parent) ::_exit(127);
    for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    if (::dup2(pipes.in.first, 0) < 0 || ::dup2(pipes.out.second, 1) < 0 || ::dup2(pipes.err.second, 2) < 0) {
        error = errno;
    } else if (::chdir(directory) != 0) {
        error = errno;
    } else {
        const int status = pipes.status.second;
        closeRange(3, static_cast<unsigned>(status) - 1);
        closeRange(static_cast<unsigned>(status) + 1, UINT_MAX);
        DescriptorLimit::restoreInChild();
        ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        error = errno;
    }
    [[maybe_unused]] const auto written = ::write(pipes.status.second, &error, sizeof error);
    ::_exit(127);
}

// What the child reported before exec; 0 when exec succeeded.
int launchErrorFrom(int statusRead) {
    int error = 0;
    ssize_t got;
    while ((got = ::read(statusRead, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace

std::shared_ptr<StdioChildProcess> StdioChildProcess::start(const Options& options) {
    if (options.argv.empty()) throwStdioLaunchError(EINVAL, "no program to start");
    Pipes pipes;
    pipes.in = makeStdioPipe();
    pipes.out = makeStdioPipe();
    pipes.err = makeStdioPipe();
    pipes.status = makeStdioPipe();
    const ExecVectors exec(options);
    const std::string directory = options.workingDirectory.string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throwStdioLaunchError(errno, "cannot start " + options.argv[0]);
    if (pid == 0) becomeChild(pipes, exec, directory.c_str(), parent);
    ::setpgid(pid, pid);
    closeIfOpen(pipes.status.second);
    if (const int error = launchErrorFrom(pipes.status.first)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throwStdioLaunchError(error, "cannot start " + options.argv[0]);
    }
    std::shared_ptr<StdioChildProcess> child(new StdioChildProcess());
    child->pid_ = pid;
    child->listedSlot_ = RunningProcessGroups::add(pid);
    child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    child->stdin_ = std::exchange(pipes.in.second, -1);
    child->stdout_ = std::exchange(pipes.out.first, -1);
    child->stderr_ = std::exchange(pipes.err.first, -1);
    ::fcntl(child->stdin_, F_SETFL, ::fcntl(child->stdin_, F_GETFL) | O_NONBLOCK);
    if (child->pidfd_ < 0) {
        const int error = errno;
        child.reset();
        throwStdioLaunchError(error, "cannot watch " + options.argv[0]);
    }
    return child;
}

StdioChildProcess::~StdioChildProcess() {
    closeIfOpen(stdin_);
    closeIfOpen(stdout_);
    closeIfOpen(stderr_);
    if (pid_ < 0) return;
    if (pidfd_ >= 0) {
        ChildReaper::shared().endGroup(pid_, pidfd_, listedSlot_);
        return;
    }
    // Not watchable: end it here, at once.
    ::kill(-pid_, SIGKILL);
    if (listedSlot_ >= 0) RunningProcessGroups::remove(listedSlot_);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int StdioChildProcess::takeStandardError() { return std::exchange(stderr_, -1); }

bool StdioChildProcess::waitForEnd(std::chrono::milliseconds limit) const {
    pollfd watched{pidfd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&watched, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

void StdioChildProcess::signalGroup(int signal) const { ::kill(-pid_, signal); }

}  // namespace velto
