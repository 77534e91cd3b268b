#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/hostagent/HostAgentJobEvents.hpp"
#include "protocol/wire/AmbervaleHostAgentEvent.hpp"
#include "protocol/wire/AmbervaleHostAgentStartRequest.hpp"

namespace velto {

// One started coding-agent job: what it works on, and the numbered events a
// client polls. Events enter only through appendEvent, one locked step each,
// so the job's thread and a cancel from the dispatcher never leave a gap or
// a duplicate index.
class HostAgentJob {
public:
    struct Snapshot {
        std::vector<AmbervaleHostAgentEvent> events;
        bool done = false;
        std::optional<std::string> error;
        std::int64_t nextIndex = 0;
    };

    HostAgentJob(std::string id, AmbervaleHostAgentStartRequest request, std::filesystem::path workspaceRoot,
                 std::filesystem::path projectsRoot, std::vector<std::filesystem::path> extraAllowedRoots,
                 std::optional<std::string> tenantUserId);
    // A job's own thread may drop the last reference to it: it cannot join
    // itself, so it is let go; anyone else stops the thread and waits for it.
    ~HostAgentJob();

    HostAgentJob(const HostAgentJob&) = delete;
    HostAgentJob& operator=(const HostAgentJob&) = delete;

    const std::string id;
    // The start request with the job's id. Read only by the job's thread,
    // which also drops its secrets when the job's work ends.
    AmbervaleHostAgentStartRequest request;
    const std::filesystem::path workspaceRoot;
    const std::filesystem::path projectsRoot;
    const std::vector<std::filesystem::path> extraAllowedRoots;
    const std::optional<std::string> tenantUserId;
    // Set by cancel and by replacement; never cleared.
    std::atomic<bool> cancelled{false};

    void appendEvent(const std::string& kind, std::optional<std::string> text = std::nullopt,
                     std::optional<std::string> toolName = std::nullopt,
                     std::optional<std::string> toolCallId = std::nullopt, std::optional<bool> isError = std::nullopt);
    // A provider's streamed fragment, for a job that may be gone by now:
    // appended as "assistant_delta" while the job exists, dropped after.
    static void appendAssistantDelta(const std::string& text, const std::weak_ptr<HostAgentJob>& job);
    // Marks the job done with `error` (cleared when absent), then appends
    // "error" (when there is a message) and "done". May run more than once.
    void finish(const std::optional<std::string>& error);
    Snapshot snapshot(std::int64_t afterIndex) const;
    bool isDone() const;

    // Starts the job's one thread; its stop token is the job's cancellation.
    template <class F>
    void launch(F&& body) {
        thread_ = std::jthread(std::forward<F>(body));
    }
    void requestStop() { thread_.request_stop(); }

    // Credential and GitHub token are needed only while the job works.
    void dropSecrets();

private:
    mutable std::mutex eventLock_;
    HostAgentJobEvents events_;
    // Atomic as well, so the runner can count running jobs without taking
    // any job's lock under its own.
    std::atomic<bool> done_{false};
    std::optional<std::string> error_;
    std::jthread thread_;
};

}  // namespace velto
