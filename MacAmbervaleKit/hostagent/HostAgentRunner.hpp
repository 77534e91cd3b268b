#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "MacAmbervaleKit/hostagent/HostAgentJob.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentRound.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolCall.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolContext.hpp"
#include "protocol/wire/AmbervaleHostAgentAuthKind.hpp"
#include "protocol/wire/AmbervaleHostAgentPollResult.hpp"
#include "protocol/wire/AmbervaleHostAgentStartRequest.hpp"
#include "protocol/wire/AmbervaleMCPTool.hpp"

namespace velto {

// The coding-agent jobs of this process: start one in a folder of the
// projects root, poll its numbered events, cancel it. Each job runs its model
// rounds and tools on a thread of its own.
//
// Jobs belong to whoever started them (a teammate's id, or none for the
// owner): another identity's poll, cancel or start with the same id reaches a
// different slot and never the job.
//
// Locks: the runner's guards only the map, a job's only its events; neither
// is held while the other is taken, nor across a model round or a tool.
class HostAgentRunner : public std::enable_shared_from_this<HostAgentRunner> {
public:
    using Job = HostAgentJob;
    using ToolCall = HostAgentToolCall;

    // What a job uses outside itself; tests inject their own.
    struct Services {
        // The enabled skills as one text for the system prompt, at most 24000 bytes.
        std::function<std::string()> skillsDigest;
        // The tools of the enabled host MCP servers; listed for the owner's
        // jobs only (listing starts the servers).
        std::function<std::vector<AmbervaleMCPTool>()> mcpTools;
        // The provider that serves an auth kind.
        std::function<std::shared_ptr<IHostAgentRound>(AmbervaleHostAgentAuthKind)> round;
        // Runs one tool call inside the job's roots; never throws.
        std::function<HostAgentToolResult(const ToolCall&, const Job&, std::stop_token)> executeTool;
    };

    // Ended jobs kept for polling beyond this are forgotten, oldest first.
    static constexpr std::size_t keptEndedJobs = 100;
    // Each running job holds a thread: one starter (a teammate, or the
    // owner) may have this many at once, and a start beyond it is refused.
    static constexpr std::size_t maxRunningJobsPerStarter = 8;
    static constexpr std::int64_t maximumRounds = 24;
    static constexpr std::size_t skillsDigestLimit = 24000;

    // Made with std::make_shared: a job's thread keeps its runner alive
    // until the job's work has ended.
    explicit HostAgentRunner(Services services);

    static HostAgentRunner& shared();
    // The host's own skills, MCP servers, providers and tools.
    static Services hostServices();
    // What a job's tools work within.
    static HostAgentToolContext toolContext(const Job& job, std::stop_token stop);

    // Throws Error("HostAgent", 1, "Workspace not found under Projects: …")
    // when the workspace is not a folder, and Error("HostAgent", 2, …) when
    // the starter already runs maxRunningJobsPerStarter other jobs; returns
    // the job id.
    std::string start(AmbervaleHostAgentStartRequest request, const std::filesystem::path& projectsRoot,
                      std::vector<std::filesystem::path> extraAllowedRoots, std::optional<std::string> tenantUserId);
    AmbervaleHostAgentPollResult poll(const std::string& jobId, std::int64_t afterIndex,
                                      const std::optional<std::string>& owner = std::nullopt);
    bool cancel(const std::string& jobId, const std::optional<std::string>& owner = std::nullopt);

    // The workspace folder a relative text names under the projects root,
    // and the text as the log and the error quote it.
    static std::pair<std::filesystem::path, std::string> workspaceFor(const std::string& workspaceRelative,
                                                                      const std::filesystem::path& projectsRoot);

private:
    using Key = std::pair<std::optional<std::string>, std::string>;

    void run(const std::shared_ptr<Job>& job, std::stop_token stop);
    void runJob(Job& job, const std::weak_ptr<Job>& weakJob, std::stop_token stop);
    void runTools(Job& job, const HostAgentRoundResult& answer, Json& history, std::stop_token stop);
    std::string systemText(const AmbervaleHostAgentStartRequest& request) const;
    Json toolList(const Job& job) const;
    void ended(const std::shared_ptr<Job>& job);
    std::shared_ptr<Job> find(const Key& key);
    // Under lock_: the starter's running jobs other than the one under `key`.
    std::size_t runningJobsBesides(const Key& key) const;

    Services services_;
    std::mutex lock_;
    std::map<Key, std::shared_ptr<Job>> jobs_;
    std::deque<std::pair<Key, std::weak_ptr<Job>>> endedOrder_;
};

}  // namespace velto
