#include "MacAmbervaleKit/hostagent/HostAgentJob.hpp"

#include <utility>

namespace velto {

HostAgentJob::HostAgentJob(std::string id, AmbervaleHostAgentStartRequest request, std::filesystem::path workspaceRoot,
                           std::filesystem::path projectsRoot, std::vector<std::filesystem::path> extraAllowedRoots,
                           std::optional<std::string> tenantUserId)
    : id(std::move(id)),
      request(std::move(request)),
      workspaceRoot(std::move(workspaceRoot)),
      projectsRoot(std::move(projectsRoot)),
      extraAllowedRoots(std::move(extraAllowedRoots)),
      tenantUserId(std::move(tenantUserId)) {}

HostAgentJob::~HostAgentJob() {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

void HostAgentJob::appendEvent(const std::string& kind, std::optional<std::string> text,
                               std::optional<std::string> toolName, std::optional<std::string> toolCallId,
                               std::optional<bool> isError) {
    std::lock_guard lock(eventLock_);
    events_.append(kind, std::move(text), std::move(toolName), std::move(toolCallId), isError);
}

void HostAgentJob::appendAssistantDelta(const std::string& text, const std::weak_ptr<HostAgentJob>& job) {
    if (auto held = job.lock()) held->appendEvent("assistant_delta", text);
}

// One step for a poller: a snapshot that says done already holds the last events.
void HostAgentJob::finish(const std::optional<std::string>& error) {
    std::lock_guard lock(eventLock_);
    error_ = error;
    done_ = true;
    if (error) events_.append("error", *error, std::nullopt, std::nullopt, true);
    events_.append("done", error.value_or("ok"), std::nullopt, std::nullopt, std::nullopt);
}

HostAgentJob::Snapshot HostAgentJob::snapshot(std::int64_t afterIndex) const {
    std::lock_guard lock(eventLock_);
    Snapshot snapshot;
    snapshot.done = done_;
    snapshot.error = error_;
    // Indexes are positions, so the events from afterIndex on are a tail.
    const std::int64_t count = static_cast<std::int64_t>(events_.size());
    const std::int64_t from = afterIndex < 0 ? 0 : std::min(afterIndex, count);
    snapshot.events = events_.tail(static_cast<std::size_t>(from));
    snapshot.nextIndex = count == 0 ? afterIndex : count;
    return snapshot;
}

bool HostAgentJob::isDone() const { return done_; }

void HostAgentJob::dropSecrets() {
    request.credential.clear();
    request.githubToken.reset();
}

}  // namespace velto
