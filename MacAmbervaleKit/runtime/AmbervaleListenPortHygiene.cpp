#include "MacAmbervaleKit/runtime/AmbervaleListenPortHygiene.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/device/PortListenerPin.hpp"
#include "protocol/wire/NumberText.hpp"
#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

constexpr const char* kSSHLogCategory = "ssh";

// The standard output of a tool, or "" when it cannot be started or does
// not write UTF-8. Standard error is dropped.
std::string outputOf(IProcessRunner& runner, std::vector<std::string> argv) {
    std::string output = PortListenerPin::toolOutput(runner, std::move(argv));
    return isValidUTF8(output) ? output : std::string();
}

std::string psField(IProcessRunner& runner, pid_t pid, const char* field) {
    return UnicodeText::trimmed(outputOf(runner, {"ps", "-p", std::to_string(pid), "-o", field}));
}

std::string lastPathComponent(const std::string& path) {
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    auto slash = text.find_last_of('/');
    return slash == std::string::npos || text.size() == 1 ? text : text.substr(slash + 1);
}

}  // namespace

std::string AmbervaleListenPortHygiene::Holder::id() const { return std::to_string(port) + "-" + std::to_string(pid); }

std::string AmbervaleListenPortHygiene::Holder::summary() const {
    return command + " (pid " + std::to_string(pid) + ") on :" + std::to_string(port);
}

std::vector<pid_t> AmbervaleListenPortHygiene::listeningPIDs(int port, IProcessRunner& runner) {
    return PortListenerPin::listenerPIDs(port, runner);
}

bool AmbervaleListenPortHygiene::isAutoSafe(const std::string& command, std::optional<pid_t> parent) {
    if (parent != 1) return false;
    std::string name = UnicodeText::lowercased(lastPathComponent(command));
    return name == "zsh" || name == "bash" || name == "sh";
}

std::vector<AmbervaleListenPortHygiene::Holder> AmbervaleListenPortHygiene::holders(int port, IProcessRunner& runner) {
    if (port < 1 || port > 65535) return {};
    const pid_t self = ::getpid();
    std::vector<Holder> out;
    for (pid_t pid : listeningPIDs(port, runner)) {
        if (pid == self || pid <= 1) continue;
        std::string command = psField(runner, pid, "comm=");
        if (command.empty()) command = "pid " + std::to_string(pid);
        std::optional<pid_t> parent = parseDecimalInt32(psField(runner, pid, "ppid="));
        bool autoSafe = isAutoSafe(command, parent);
        out.push_back(Holder{pid, std::move(command), port, autoSafe});
    }
    return out;
}

std::vector<AmbervaleListenPortHygiene::Holder> AmbervaleListenPortHygiene::holdersOfPorts(
    const std::vector<int>& ports, IProcessRunner& runner) {
    std::set<int> distinct(ports.begin(), ports.end());
    std::map<pid_t, Holder> byPID;
    for (int port : distinct) {
        for (Holder& holder : holders(port, runner)) {
            auto [it, inserted] = byPID.try_emplace(holder.pid, holder);
            if (inserted) continue;
            it->second.port = holder.port;
            it->second.autoSafe = it->second.autoSafe && holder.autoSafe;
        }
    }
    std::vector<Holder> out;
    for (auto& [pid, holder] : byPID) out.push_back(std::move(holder));
    std::sort(out.begin(), out.end(),
              [](const Holder& a, const Holder& b) { return a.port != b.port ? a.port < b.port : a.pid < b.pid; });
    return out;
}

int AmbervaleListenPortHygiene::reclaimAutoSafe(const std::vector<int>& ports, IProcessRunner& runner) {
    std::vector<pid_t> pids;
    for (const Holder& holder : holdersOfPorts(ports, runner)) {
        if (holder.autoSafe) pids.push_back(holder.pid);
    }
    freeListenPort(pids, runner);
    return static_cast<int>(pids.size());
}

void AmbervaleListenPortHygiene::freeListenPort(const std::vector<pid_t>& pids, IProcessRunner& runner) {
    const pid_t self = ::getpid();
    std::set<pid_t> distinct;
    for (pid_t pid : pids) {
        if (pid > 1 && pid != self) distinct.insert(pid);
    }
    if (distinct.empty()) return;

    std::vector<PortListenerPin> signalled;
    for (pid_t pid : distinct) {
        // Never signalled unpinned: a pid that cannot be pinned is gone.
        auto pinned = PortListenerPin::pin(pid);
        if (!pinned) continue;
        if (!pinned->stillListens(std::nullopt, runner)) {
            AmbervaleFileLogger::logLine("port hygiene skip pid=" + std::to_string(pid) + " reason=not-listening",
                                         kSSHLogCategory);
            continue;
        }
        AmbervaleFileLogger::logLine("port hygiene SIGTERM pid=" + std::to_string(pid), kSSHLogCategory);
        pinned->signal(SIGTERM);
        signalled.push_back(std::move(*pinned));
    }
    if (signalled.empty()) return;

    std::this_thread::sleep_for(std::chrono::microseconds(250000));
    for (const PortListenerPin& target : signalled) {
        if (!target.isAlive()) continue;
        AmbervaleFileLogger::logLine("port hygiene SIGKILL pid=" + std::to_string(target.pid()), kSSHLogCategory);
        target.signal(SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(150000));
}

}  // namespace velto
