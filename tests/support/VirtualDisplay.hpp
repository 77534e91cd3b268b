#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace velto::test {

// A running Xvfb: its pid and its display's name (":<n>").
struct XvfbServer {
    pid_t pid;
    std::string name;
};

// Starts Xvfb on a display number it picks itself, reachable only through its
// local socket, with /dev/null as its standard streams, and waits until it
// accepts clients. inOwnSession starts it in a session of its own, so it
// outlives the process group of whoever started it. Nothing when it could
// not start; a server that never named its display is killed and reaped.
// extraArguments go to Xvfb after the screen (e.g. {"-extension", "XTEST"}).
inline std::optional<XvfbServer> startXvfb(std::string screen, const std::vector<std::string>& extraArguments = {},
                                           bool inOwnSession = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // -noreset: without it the server resets whenever its last client
    // leaves, and a connection opened during that reset is refused.
    std::vector<std::string> arguments{"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp",
                                       "-screen", "0", std::move(screen)};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (inOwnSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // Found on the PATH by posix_spawnp itself: the simulator tool's
    // stand-in, which boots devices with this, links none of the host.
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "Xvfb", &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The server writes its display number once it accepts clients.
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    while (pid > 0 && ::poll(&ready, 1, 30000) == 1) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (pid > 0 && number.empty()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (number.empty()) return std::nullopt;
    return XvfbServer{pid, ":" + number};
}

// A private Xvfb for one test, killed when it goes away; name() is empty when
// Xvfb could not start.
class VirtualDisplay {
public:
    // extraArguments go to Xvfb after the screen (e.g. {"-extension", "XTEST"}).
    explicit VirtualDisplay(const std::vector<std::string>& extraArguments = {}, std::string screen = "320x240x24") {
        if (auto server = startXvfb(std::move(screen), extraArguments)) {
            pid_ = server->pid;
            name_ = server->name;
        }
    }
    ~VirtualDisplay() { stop(); }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Kills the server and waits until it is gone.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace velto::test
