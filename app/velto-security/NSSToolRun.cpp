#include "NSSToolRun.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

[[noreturn]] void execChild(const std::vector<std::string>& argv, const std::vector<Pipe>& passwords, Pipe out,
                            Pipe err) {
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

void drain(Pipe& out, Pipe& err, NSSToolResult& result) {
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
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
    closeFD(out.read);
    closeFD(err.read);
}

}  // namespace

std::string passwordFile(std::size_t index) {
    return "/dev/fd/" + std::to_string(kFirstPasswordFD + static_cast<int>(index));
}

NSSToolResult runNSSTool(const std::vector<std::string>& argv, const std::vector<std::string>& passwords) {
    std::vector<Pipe> passwordPipes;
    for (const auto& password : passwords) passwordPipes.push_back(passwordPipe(password));
    Pipe out = makePipe();
    Pipe err = makePipe();
    const pid_t child = fork();
    if (child == 0) execChild(argv, passwordPipes, out, err);
    for (Pipe& p : passwordPipes) closeFD(p.read);
    closeFD(out.write);
    closeFD(err.write);
    NSSToolResult result;
    if (child < 0) {
        closeFD(out.read);
        closeFD(err.read);
        result.standardError = std::string("fork: ") + std::strerror(errno) + "\n";
        return result;
    }
    drain(out, err, result);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace velto::security
