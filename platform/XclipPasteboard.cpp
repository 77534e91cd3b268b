#include "platform/XclipPasteboard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ChildLaunch.hpp"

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
    ChildLaunch launch;
    launch.stream(0, input[0]).nullStream(1, O_WRONLY).nullStream(2, O_WRONLY);
    sigset_t piped;
    sigemptyset(&piped);
    sigaddset(&piped, SIGPIPE);
    // The host ignores SIGPIPE; xclip's serving child gets the default back.
    launch.defaultSignals(piped);

    std::vector<std::string> arguments{"xclip", "-selection", "clipboard", "-in"};
    auto argv = pointers(arguments);
    auto environment = childEnvironment(display_);
    auto envp = pointers(environment);
    pid_t pid = -1;
    const int started = launch.start(pid, "xclip", argv.data(), envp.data(), ChildLaunch::Lookup::searchPATH);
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
