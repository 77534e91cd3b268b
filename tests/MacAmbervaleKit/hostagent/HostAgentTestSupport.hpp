#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/hostagent/HostAgentRunner.hpp"

namespace velto::test {

// A model that answers from a script, one answer per round, and records the
// history it was sent each round. An answer may instead block until the
// job is cancelled.
class ScriptedRound final : public IHostAgentRound {
public:
    struct Step {
        HostAgentRoundResult answer;
        bool waitForStop = false;
    };

    explicit ScriptedRound(std::vector<Step> steps) : steps_(std::move(steps)) {}

    HostAgentRoundResult run(const AmbervaleHostAgentStartRequest&, const Json& history, const Json& tools,
                             std::weak_ptr<HostAgentJob>, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        histories_.push_back(history);
        tools_ = tools;
        const Step step = steps_.at(std::min(histories_.size(), steps_.size()) - 1);
        if (step.waitForStop) {
            std::condition_variable_any waiting;
            waiting.wait(lock, stop, [] { return false; });
            throw std::runtime_error("model call ended by cancel");
        }
        return step.answer;
    }

    std::vector<Json> histories() const {
        std::lock_guard lock(mutex_);
        return histories_;
    }
    // The tool list the last round was shown.
    Json tools() const {
        std::lock_guard lock(mutex_);
        return tools_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Step> steps_;
    std::vector<Json> histories_;
    Json tools_;
};

inline HostAgentToolCall toolCall(const std::string& id, const std::string& name, const std::string& arguments = "{}") {
    return HostAgentToolCall{id, name, arguments};
}

// Polls until the condition holds on the job's events; the job's thread
// gives no other signal a client could see.
inline AmbervaleHostAgentPollResult pollUntil(HostAgentRunner& runner, const std::string& id,
                                              const std::function<bool(const AmbervaleHostAgentPollResult&)>& holds,
                                              const std::optional<std::string>& owner = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto result = runner.poll(id, 0, owner);
        if (holds(result) || std::chrono::steady_clock::now() > deadline) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline bool endsWithDone(const AmbervaleHostAgentPollResult& result) {
    return result.done && !result.events.empty() && result.events.back().kind == "done";
}

// "kind:text" of every event, for comparing whole sequences.
inline std::vector<std::string> eventLines(const AmbervaleHostAgentPollResult& result) {
    std::vector<std::string> lines;
    for (const auto& event : result.events) {
        std::string line = event.kind + ":" + event.text.value_or("");
        if (event.isError) line += *event.isError ? " [error]" : " [ok]";
        lines.push_back(line);
    }
    return lines;
}

// A process may end between listing /proc and reading its stat, and a read
// of a gone process's file fails with ESRCH (which a stream would throw on):
// such a process counts as gone.
inline std::string procStatText(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// How many processes of the group still run. Zombies do not count: here
// the machine's init may leave orphans unreaped for a while.
inline std::size_t liveProcessesInGroup(pid_t group) {
    std::size_t live = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = procStatText(entry.path() / "stat");
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t processGroup = 0;
        fields >> state >> parent >> processGroup;
        if (processGroup == group && state != 'Z' && state != 'X') ++live;
    }
    return live;
}

inline bool groupHasLiveProcess(pid_t group) { return liveProcessesInGroup(group) > 0; }

// Whether the group's last process ends within the bound. The runner has
// signalled the whole group when it answers, but only waits for its leader:
// on a loaded machine another member may not have run yet to die of it.
inline bool groupEndsWithin(pid_t group, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (groupHasLiveProcess(group)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace velto::test
