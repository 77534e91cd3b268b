#include "NSSToolRun.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace velto::security {
namespace {

constexpr int kFirstPasswordFD = 3;

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    return {fds[0], fds[1]};
}

void closeFD(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A password with its line feed fits far inside a pipe's buffer, so it is
// written whole before the child starts and the write end closed: the child
// reads it to the end like a one-line file.
Pipe passwordPipe(const std::string& password) {
    Pipe p = makePipe();
    const std::string line = password + "\n";
    if (line.size() > 4096 || ::write(p.write, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        closeFD(p.read);
        closeFD(p.write);
        throw std::runtime_error("password does not fit");
    }
    closeFD(p.write);
    return p;
}

// A group of its own, so that a time-out reaches whatever the tool started;
// and killed with its parent, so that a keychain tool ended from outside
// (the signing store's own time limit kills its group, which this new group
// has left) leaves no tool behind. A parent that ended before the death
// signal was set is seen by the changed parent id.
void leadOwnGroupAndEndWithParent(pid_t parent) {
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(127);
}

[[noreturn]] void execChild(const std::vector<std::string>& argv, const std::vector<Pipe>& passwords, Pipe out,
                            Pipe err, pid_t parent) {
    leadOwnGroupAndEndWithParent(parent);
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(out.write, 1) < 0 || dup2(err.write, 2) < 0) _exit(127);
    // Moved out of the way first, so that placing one on 3, 4, ... never
    // overwrites another that still waits for its place.
    std::vector<int> moved;
    for (const Pipe& p : passwords) moved.push_back(fcntl(p.read, F_DUPFD_CLOEXEC, 64));
    for (std::size_t i = 0; i < moved.size(); ++i) {
        if (moved[i] < 0 || dup2(moved[i], kFirstPasswordFD + static_cast<int>(i)) < 0) _exit(127);
    }
    close_range(kFirstPasswordFD + static_cast<unsigned>(moved.size()), ~0U, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    const std::string message = std::string(argv[0]) + ": " + std::strerror(errno) + "\n";
    (void)!::write(2, message.data(), message.size());
    _exit(127);
}

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Reads both streams until they close; answers false when the deadline
// came first, with the streams still open.
bool drain(Pipe& out, Pipe& err, NSSToolResult& result, Clock::time_point deadline) {
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (Clock::now() >= deadline) return false;
        const int ready = poll(fds, 2, millisecondsUntil(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

// The child's wait status once it has ended by the deadline; nothing when
// it still runs then. A tool that closed its streams need not have ended.
std::optional<int> endedBy(pid_t child, Clock::time_point deadline) {
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    for (;;) {
        int status = 0;
        const pid_t reaped = waitpid(child, &status, ended >= 0 ? WNOHANG : 0);
        if (reaped == child) {
            if (ended >= 0) ::close(ended);
            return status;
        }
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped < 0 || Clock::now() >= deadline) break;
        pollfd watched{ended, POLLIN, 0};
        (void)poll(&watched, 1, millisecondsUntil(deadline));
    }
    if (ended >= 0) ::close(ended);
    return std::nullopt;
}

int reap(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int exitStatus(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

}  // namespace

std::string passwordFile(std::size_t index) {
    return "/dev/fd/" + std::to_string(kFirstPasswordFD + static_cast<int>(index));
}

std::string timeLimitMessage(const std::string& program, std::chrono::seconds limit) {
    return program + " did not finish within " + std::to_string(limit.count()) + " s and was ended";
}

NSSToolResult runNSSTool(const std::vector<std::string>& argv, const std::vector<std::string>& passwords,
                         std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<Pipe> passwordPipes;
    for (const auto& password : passwords) passwordPipes.push_back(passwordPipe(password));
    Pipe out = makePipe();
    Pipe err = makePipe();
    const pid_t parent = ::getpid();
    const pid_t child = fork();
    if (child == 0) execChild(argv, passwordPipes, out, err, parent);
    // Set on both sides, so that the group exists before any kill below.
    if (child > 0) ::setpgid(child, child);
    for (Pipe& p : passwordPipes) closeFD(p.read);
    closeFD(out.write);
    closeFD(err.write);
    NSSToolResult result;
    if (child < 0) {
        const int error = errno;
        closeFD(out.read);
        closeFD(err.read);
        result.standardError = std::string("fork: ") + std::strerror(error) + "\n";
        return result;
    }
    std::optional<int> waitStatus;
    if (drain(out, err, result, deadline)) waitStatus = endedBy(child, deadline);
    closeFD(out.read);
    closeFD(err.read);
    if (!waitStatus) {
        // While the child is unreaped its group id cannot be reused.
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        result.timedOut = true;
        waitStatus = reap(child);
    }
    result.status = exitStatus(*waitStatus);
    return result;
}

}  // namespace velto::security
