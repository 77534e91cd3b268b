#include "MacAmbervaleKit/device/PortListenerPin.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "protocol/wire/NumberText.hpp"
#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

// lsof -t output: one pid a line. Output that is not UTF-8 lists none.
std::vector<pid_t> pidsOf(const std::string& output) {
    std::vector<pid_t> pids;
    if (!isValidUTF8(output)) return pids;
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        auto value = parseDecimalInt32(UnicodeText::trimmed(std::string_view(output).substr(start, end - start)));
        if (value && *value > 1) pids.push_back(*value);
        start = end + 1;
    }
    return pids;
}

}  // namespace

std::string PortListenerPin::toolOutput(IProcessRunner& runner, std::vector<std::string> argv) {
    ProcessResult result;
    try {
        result = runner.run(
            ProcessRequest{.argv = std::move(argv), .timeout = kToolTimeout, .outputLimit = kToolOutputLimit});
    } catch (const ProcessLaunchError&) {
        return {};
    }
    return capped(std::move(result.standardOutput));
}

std::string PortListenerPin::capped(std::string output) {
    if (output.size() > kToolOutputLimit) {
        const auto lastLine = output.rfind('\n', kToolOutputLimit - 1);
        output.resize(lastLine == std::string::npos ? 0 : lastLine + 1);
    }
    return output;
}

std::vector<pid_t> PortListenerPin::listenerPIDs(int port, IProcessRunner& runner) {
    return pidsOf(toolOutput(runner, {"lsof", "-t", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN"}));
}

bool PortListenerPin::listens(pid_t pid, std::optional<int> port, IProcessRunner& runner) {
    const std::string tcp = port ? "-iTCP:" + std::to_string(*port) : "-iTCP";
    for (pid_t listed : pidsOf(toolOutput(runner, {"lsof", "-t", "-nP", "-a", "-p", std::to_string(pid), tcp,
                                                   "-sTCP:LISTEN"}))) {
        if (listed == pid) return true;
    }
    return false;
}

std::optional<PortListenerPin> PortListenerPin::pin(pid_t pid) {
    if (pid <= 1) return std::nullopt;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return std::nullopt;
    return PortListenerPin(pid, fd);
}

PortListenerPin::PortListenerPin(PortListenerPin&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)) {}

PortListenerPin& PortListenerPin::operator=(PortListenerPin&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = other.pid_;
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

PortListenerPin::~PortListenerPin() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool PortListenerPin::isAlive() const { return pidfd_ >= 0 && !waitForExit(std::chrono::milliseconds(0)); }

bool PortListenerPin::stillListens(std::optional<int> port, IProcessRunner& runner) const {
    // Alive after lsof answered: the pid lsof listed was still this process's.
    return listens(pid_, port, runner) && isAlive();
}

int PortListenerPin::signal(int signal) const {
    if (pidfd_ < 0) return EBADF;
    return ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0 ? 0 : errno;
}

bool PortListenerPin::waitForExit(std::chrono::milliseconds limit) const {
    if (pidfd_ < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd entry{pidfd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace velto
