#include "platform/StdioChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/ChildLaunch.hpp"
#include "platform/ChildReaper.hpp"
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
    std::pair<int, int> in{-1, -1}, out{-1, -1}, err{-1, -1};
    ~Pipes() {
        for (auto* pipe : {&in, &out, &err}) {
            closeIfOpen(pipe->first);
            closeIfOpen(pipe->second);
        }
    }
};

// The texts as the exec call wants them, made before the start: the child
// may only make system calls.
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

}  // namespace

std::shared_ptr<StdioChildProcess> StdioChildProcess::start(const Options& options) {
    if (options.argv.empty()) throwStdioLaunchError(EINVAL, "no program to start");
    Pipes pipes;
    pipes.in = makeStdioPipe();
    pipes.out = makeStdioPipe();
    pipes.err = makeStdioPipe();
    const ExecVectors exec(options);
    ChildLaunch launch;
    launch.stream(0, pipes.in.first).stream(1, pipes.out.second).stream(2, pipes.err.second);
    launch.directory(options.workingDirectory.string());
    launch.group(ChildLaunch::Group::own).endWithParent().allSignalsDefault();
    pid_t pid = -1;
    if (const int error = launch.start(pid, exec.argv[0], exec.argv.data(), exec.envp.data())) {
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
