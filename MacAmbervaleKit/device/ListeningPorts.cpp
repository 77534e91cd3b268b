#include "MacAmbervaleKit/device/ListeningPorts.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "platform/TeammateAccount.hpp"
#include "protocol/wire/NumberText.hpp"
#include "protocol/wire/UTF8Repair.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPortsLogCategory = "ports";

// Matched anywhere in the lower-cased executable path.
constexpr std::array<const char*, 5> kNeverStopNames{"veltomacambervale", "sshd", "launchd", "kernel_task",
                                                     "windowserver"};

void logPorts(const std::string& message) { AmbervaleFileLogger::logLine(message, kPortsLogCategory); }

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char buffer[4096];
    while (in && text.size() < 64 * 1024) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

// The real, effective and saved user ids of a process, from /proc.
std::optional<std::array<uid_t, 3>> userIDsOf(pid_t pid) {
    std::istringstream status(readSmallFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        std::array<uid_t, 3> ids{};
        if (fields >> ids[0] >> ids[1] >> ids[2]) return ids;
        return std::nullopt;
    }
    return std::nullopt;
}

// The host's own user's, or, on a host run as root, the teammate account's:
// its processes are only ever the host's teammates' sandboxed ones.
bool isOwnUsers(pid_t pid) {
    const auto ids = userIDsOf(pid);
    if (!ids) return false;
    const uid_t self = ::geteuid();
    const auto same = [&](uid_t user) {
        return std::all_of(ids->begin(), ids->end(), [user](uid_t id) { return id == user; });
    };
    if (same(self)) return true;
    const auto teammates = self == 0 ? TeammateAccount::lookUp(TeammateAccount::kName) : std::nullopt;
    return teammates && same(teammates->uid);
}

std::string portText(std::int64_t port) { return std::to_string(port); }

}  // namespace

const std::set<int>& ListeningPorts::defaultServicePorts() {
    static const std::set<int> ports{2222, 27821, 27822};
    return ports;
}

Error ListeningPorts::error(const std::string& message) { return Error("ListeningPorts", 1, message); }

// ---- Listing ----------------------------------------------------------------

std::vector<AmbervaleListeningPort> ListeningPorts::listListeningPorts(int limit, IProcessRunner& runner) {
    ProcessResult result;
    try {
        result = runner.run(ProcessRequest{.argv = {"lsof", "-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"},
                                           .timeout = PortListenerPin::kToolTimeout});
    } catch (const ProcessLaunchError& failure) {
        logPorts(std::string("lsof failed: ") + failure.what());
        return {};
    }
    return parseLsofListeners(repairedUTF8(PortListenerPin::capped(std::move(result.standardOutput))), limit);
}

std::vector<AmbervaleListeningPort> ListeningPorts::parseLsofListeners(const std::string& output, int limit) {
    std::vector<AmbervaleListeningPort> found;
    std::set<std::int64_t> seen;
    bool inProcess = false;
    std::optional<std::int64_t> pid;
    std::optional<std::string> process;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string_view line = std::string_view(output).substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const std::string_view value = line.substr(1);
        switch (line.front()) {
            case 'p':
                inProcess = true;
                pid = parseDecimalInteger(value);
                process.reset();
                break;
            case 'c':
                if (inProcess) process = std::string(value);
                break;
            case 'n': {
                if (!inProcess) break;
                const std::string name(value);
                const auto port = portFromLsofName(name);
                if (!port) break;
                if (*port <= 1023 && (process == "launchd" || process == "rapportd")) break;
                if (!seen.insert(*port).second) break;
                found.push_back(AmbervaleListeningPort{*port, process, name + " (LISTEN)", pid});
                if (static_cast<std::int64_t>(seen.size()) >= limit) start = output.size();
                break;
            }
            default:
                break;
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
    return found;
}

std::optional<std::int64_t> ListeningPorts::portFromLsofName(const std::string& name) {
    const auto colon = name.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(name).substr(colon + 1);
    rest = rest.substr(0, rest.find_first_of(" ("));
    while (!rest.empty() && (rest.front() == '[' || rest.front() == ']')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '[' || rest.back() == ']')) rest.remove_suffix(1);
    return parseDecimalInteger(rest);
}

// ---- Stopping ---------------------------------------------------------------

std::vector<pid_t> ListeningPorts::listenerPIDs(int port, IProcessRunner& runner) {
    return PortListenerPin::listenerPIDs(port, runner);
}

std::optional<std::string> ListeningPorts::processCommandName(pid_t pid, IProcessRunner& runner) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ignored;
    std::string name = std::filesystem::read_symlink(proc + "/exe", ignored).string();
    if (name.empty()) {
        const std::string commandLine = readSmallFile(proc + "/cmdline");
        name = commandLine.substr(0, commandLine.find('\0'));
    }
    if (name.empty()) {
        name = UnicodeText::trimmed(
            repairedUTF8(PortListenerPin::toolOutput(runner, {"ps", "-p", std::to_string(pid), "-o", "comm="})));
    }
    if (name.empty()) return std::nullopt;
    return repairedUTF8(name);
}

void ListeningPorts::checkStopAllowed(const PortListenerPin& target, int port, IProcessRunner& runner) {
    const pid_t pid = target.pid();
    if (pid == ::getpid()) throw error("Refusing to stop Mac Ambervale itself.");
    const std::string name = UnicodeText::lowercased(processCommandName(pid, runner).value_or(""));
    for (const char* neverStop : kNeverStopNames) {
        if (name.find(neverStop) == std::string::npos) continue;
        throw error("Refusing to stop system process " + (name.empty() ? std::to_string(pid) : name) + " on :" +
                    portText(port) + ".");
    }
    // Read after pinning: should the pid have passed to another process
    // meanwhile, the pinned one has ended and no signal reaches anyone.
    if (!isOwnUsers(pid)) {
        throw error("Refusing to stop process " + std::to_string(pid) + " of another user on :" + portText(port) +
                    ".");
    }
}

pid_t ListeningPorts::stopPortListener(std::int64_t port, std::optional<std::int64_t> pid,
                                       const std::set<int>& protectedPorts, IProcessRunner& runner,
                                       const StopCheck& mayStop) {
    if (port < 1024 || port > 65535) throw error("Refusing to stop privileged port " + portText(port) + " (< 1024).");
    if (defaultServicePorts().contains(static_cast<int>(port)) || protectedPorts.contains(static_cast<int>(port))) {
        throw error("Refusing to stop Ambervale service port " + portText(port) + ".");
    }
    if (pid && (*pid < std::numeric_limits<pid_t>::min() || *pid > std::numeric_limits<pid_t>::max())) {
        throw error("Refusing to stop pid " + std::to_string(*pid) + ": not a process id.");
    }
    const int tcpPort = static_cast<int>(port);

    const auto listeners = listenerPIDs(tcpPort, runner);
    if (listeners.empty()) throw error("No process is listening on port " + portText(port) + ".");
    pid_t target = listeners.front();
    if (pid && std::find(listeners.begin(), listeners.end(), static_cast<pid_t>(*pid)) != listeners.end()) {
        target = static_cast<pid_t>(*pid);
    }

    // A listener that ended before it was pinned is left to the final check.
    if (auto pinned = PortListenerPin::pin(target)) {
        checkStopAllowed(*pinned, tcpPort, runner);
        if (mayStop) mayStop(*pinned);
        if (pinned->stillListens(tcpPort, runner)) {
            logPorts("ports.kill :" + portText(port) + " pid=" + std::to_string(target) + " SIGTERM");
            const int failure = pinned->signal(SIGTERM);
            if (failure != 0 && failure != ESRCH) {
                throw error("kill(" + std::to_string(target) + ", SIGTERM) failed: " +
                            std::system_category().message(failure));
            }
            for (int pause = 0; pause < 10; ++pause) {
                if (pinned->waitForExit(100ms) || listenerPIDs(tcpPort, runner).empty()) break;
            }
            if (pinned->stillListens(tcpPort, runner)) {
                logPorts("ports.kill :" + portText(port) + " pid=" + std::to_string(target) + " SIGKILL");
                pinned->signal(SIGKILL);
                pinned->waitForExit(1s);
            }
        }
    }
    if (!listenerPIDs(tcpPort, runner).empty()) {
        throw error("Port " + portText(port) + " is still listening after kill.");
    }
    return target;
}

}  // namespace velto
