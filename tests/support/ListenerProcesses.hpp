#pragma once

// Real listening processes for the tests of the port service and of the
// agent's port methods: each is a child of the test, killed and reaped when
// it goes out of scope, on every path.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ProcessRunner.hpp"

extern char** environ;

namespace velto::test {

// A child started with posix_spawn whose standard output is read line by line.
class SpawnedChild {
public:
    // environment: the child's whole environment; absent, this process's.
    explicit SpawnedChild(std::vector<std::string> argv,
                          const std::optional<std::map<std::string, std::string>>& environment = std::nullopt) {
        std::vector<std::string> entries;
        std::vector<char*> envp;
        if (environment) {
            for (const auto& [name, value] : *environment) entries.push_back(name + "=" + value);
            for (auto& entry : entries) envp.push_back(entry.data());
            envp.push_back(nullptr);
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environment ? envp.data() : environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        readFd_ = fds[0];
        if (error != 0) {
            ::close(readFd_);
            throw std::runtime_error("posix_spawn " + argv[0]);
        }
    }
    ~SpawnedChild() {
        ::kill(pid_, SIGKILL);
        reap();
        ::close(readFd_);
    }
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;

    pid_t pid() const { return pid_; }

    // The next line, or "" once the child closed its output.
    std::string readLine() {
        std::string line;
        char c;
        while (::read(readFd_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // Reads and drops output until every holder of the child's output has
    // closed it (true), or until nothing has come for `limit` (false).
    bool outputEndsWithin(std::chrono::milliseconds limit) {
        char buffer[4096];
        for (;;) {
            pollfd entry{readFd_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
            const ssize_t got = ::read(readFd_, buffer, sizeof buffer);
            if (got == 0) return true;
            if (got < 0 && errno != EINTR) return false;
        }
    }

    // Whether the child is still running (not ended, not reaped).
    bool isRunning() {
        if (status_) return false;
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) status_ = status;
        return done == 0;
    }

    // Waits for the child to end and answers its wait status.
    int reap() {
        if (!status_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    int readFd_ = -1;
    std::optional<int> status_;
};

// Waits for a process to end through a pidfd, bounded.
inline bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd entry{fd, POLLIN, 0};
    const bool ended = ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
    ::close(fd);
    return ended;
}

// Python's own HTTP server on 127.0.0.1 with a port the system picks; its
// unbuffered banner names the port.
class HTTPServerChild {
public:
    HTTPServerChild() : child_({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"}) {
        std::smatch match;
        const std::string banner = child_.readLine();
        static const std::regex portText(R"( port ([0-9]+) )");
        if (!std::regex_search(banner, match, portText)) throw std::runtime_error("no banner: " + banner);
        port_ = std::stoi(match[1]);
    }
    SpawnedChild& child() { return child_; }
    pid_t pid() const { return child_.pid(); }
    int port() const { return port_; }

private:
    SpawnedChild child_;
    int port_ = 0;
};

// A python listener on 127.0.0.1 that prints its port and ignores SIGTERM.
inline std::vector<std::string> termIgnoringListener() {
    return {"/usr/bin/python3", "-c",
            "import signal, socket\n"
            "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
            "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
            "print(s.getsockname()[1], flush=True)\n"
            "while True: signal.pause()\n"};
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int unheldPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The pid that `ss -ltnp` shows listening on the port, or none.
inline std::optional<pid_t> ssListenerPID(int port) {
    ProcessResult result = ProcessRunner::shared().run(
        ProcessRequest{.argv = {"ss", "-ltnpH", "sport = :" + std::to_string(port)},
                       .timeout = std::chrono::seconds(30)});
    std::smatch match;
    static const std::regex pidText(R"(pid=([0-9]+))");
    if (!std::regex_search(result.standardOutput, match, pidText)) return std::nullopt;
    return static_cast<pid_t>(std::stoi(match[1]));
}

inline bool hasListenerTools() {
    const char* path = ::getenv("PATH");
    const std::string searchPath = path ? path : "";
    return ::access("/usr/bin/python3", X_OK) == 0 && ProcessRunner::findExecutable("lsof", searchPath) &&
           ProcessRunner::findExecutable("ss", searchPath);
}

}  // namespace velto::test
