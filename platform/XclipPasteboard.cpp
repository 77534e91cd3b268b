#include "platform/XclipPasteboard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace velto {
namespace {

// This process's environment with DISPLAY set to the chosen display.
std::vector<std::string> childEnvironment(const std::string& display) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, "DISPLAY=", 8) != 0) entries.emplace_back(*entry);
    }
    entries.push_back("DISPLAY=" + display);
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Writes all of text, going on after interruptions; false when xclip
// stopped reading.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

XclipPasteboard::XclipPasteboard(std::string display, LogSink log) : display_(std::move(display)), log_(std::move(log)) {}

std::string XclipPasteboard::environmentDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

void XclipPasteboard::setString(const std::string& text) {
    if (display_.empty()) {
        log_("clipboard unavailable: no display", "pasteboard");
        return;
    }
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
        log_(std::string("clipboard copy failed: ") + std::strerror(errno), "pasteboard");
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t piped;
    sigemptyset(&piped);
    sigaddset(&piped, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The host ignores SIGPIPE; xclip's serving child gets the default back.
    posix_spawnattr_setsigdefault(&attributes, &piped);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> arguments{"xclip", "-selection", "clipboard", "-in"};
    auto argv = pointers(arguments);
    auto environment = childEnvironment(display_);
    auto envp = pointers(environment);
    pid_t pid = -1;
    const int started = ::posix_spawnp(&pid, "xclip", &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    if (started != 0) {
        ::close(input[1]);
        log_(std::string("clipboard copy failed: cannot start xclip: ") + std::strerror(started), "pasteboard");
        return;
    }
    const bool written = writeAll(input[1], text);
    ::close(input[1]);
    const int status = waitForExit(pid);
    if (!written || status != 0) {
        log_("clipboard copy failed: xclip exited with status " + std::to_string(status), "pasteboard");
    }
}

}  // namespace velto
