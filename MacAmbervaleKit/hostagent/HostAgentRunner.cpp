#include "MacAmbervaleKit/hostagent/HostAgentRunner.hpp"

#include <algorithm>
#include <system_error>

#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/files/PathJail.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentChatCompletionsProvider.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentMCPTools.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentModelEndpoints.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentResponsesProvider.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolCatalogue.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolExecutor.hpp"
#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"
#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"
#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"
#include "MacAmbervaleKit/tools/MCPProcessProxy.hpp"
#include "platform/JSONFileUserDefaults.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UUIDString.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

constexpr const char* kCategory = "host-agent";

// What the rounds throw at a cancellation check; it ends the job with "Cancelled".
struct JobCancelled {};

void checkCancelled(const HostAgentJob& job, const std::stop_token& stop) {
    if (job.cancelled || stop.stop_requested()) throw JobCancelled{};
}


void replaceEverySecret(std::string& text, const std::string& secret, const std::string& mark) {
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mark.size())) {
        text.replace(at, secret.size(), mark);
    }
}

// A provider's failure may quote the request; the log never shows a secret.
std::string redacted(std::string text, const AmbervaleHostAgentStartRequest& request) {
    replaceEverySecret(text, request.credential, "<redacted>");
    replaceEverySecret(text, request.githubToken.value_or(""), "<redacted>");
    return text;
}

std::string trimmedSlashes(const std::string& text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

Json assistantMessage(const HostAgentRoundResult& answer) {
    Json calls = Json::array();
    for (const auto& call : answer.toolCalls) {
        calls.push_back({{"id", call.id},
                         {"type", "function"},
                         {"function", {{"name", call.name}, {"arguments", call.argumentsJSON}}}});
    }
    return {{"role", "assistant"}, {"content", answer.text}, {"tool_calls", std::move(calls)}};
}

// The provider an auth kind selects, at the addresses the defaults file
// names now: a changed setting applies from the next job on.
std::shared_ptr<IHostAgentRound> providerFor(AmbervaleHostAgentAuthKind kind,
                                             const std::shared_ptr<const HTTPClient>& client) {
    const auto endpoints = HostAgentModelEndpoints::read(JSONFileUserDefaults(JSONFileUserDefaults::defaultFile()));
    HostAgentModelStream stream(client);
    if (kind == AmbervaleHostAgentAuthKind::codexOAuth) {
        return std::make_shared<HostAgentResponsesProvider>(std::move(stream), endpoints.responsesOrigin);
    }
    return std::make_shared<HostAgentChatCompletionsProvider>(std::move(stream), endpoints.chatCompletionsBaseURL);
}

std::string roundStatus(std::int64_t round) {
    return round == 1 ? "Thinking on Mac…" : "Thinking (round " + std::to_string(round) + ")…";
}

}  // namespace

HostAgentRunner::HostAgentRunner(Services services) : services_(std::move(services)) {}

HostAgentToolContext HostAgentRunner::toolContext(const Job& job, std::stop_token stop) {
    HostAgentToolContext context;
    context.workspaceRoot = job.workspaceRoot;
    context.projectsRoot = job.projectsRoot;
    context.extraAllowedRoots = job.extraAllowedRoots;
    context.tenantUserId = job.tenantUserId;
    context.githubToken = job.request.githubToken;
    context.stop = std::move(stop);
    return context;
}

HostAgentRunner::Services HostAgentRunner::hostServices() {
    auto mcp = std::make_shared<HostAgentMCPTools>(MCPProcessProxy::shared(),
                                                   [] { return HostMCPServerStore::shared().directory(); });
    // The GitHub addresses are read once: the executor is shared by every job.
    const auto endpoints = HostAgentModelEndpoints::read(JSONFileUserDefaults(JSONFileUserDefaults::defaultFile()));
    HostAgentToolExecutor::Services tools;
    tools.shell.isolation = TeamIsolationController::sharedPointer();
    tools.github.apiOrigin = endpoints.githubAPIOrigin;
    tools.githubWebOrigin = endpoints.githubWebOrigin;
    tools.mcpCall = [mcp](const std::string& name, const std::string& arguments) { return mcp->call(name, arguments); };
    auto executor = std::make_shared<HostAgentToolExecutor>(std::move(tools));
    Services services;
    services.skillsDigest = [] { return HostSkillsStore::shared().promptDigest(skillsDigestLimit); };
    services.mcpTools = [mcp] { return mcp->allTools(); };
    // One client for every job, so keep-alive connections to a provider are reused.
    auto client = std::make_shared<const HTTPClient>();
    services.round = [client](AmbervaleHostAgentAuthKind kind) { return providerFor(kind, client); };
    services.executeTool = [executor](const ToolCall& call, const Job& job, std::stop_token stop) {
        return executor->executeTool(call.name, call.argumentsJSON, toolContext(job, std::move(stop)));
    };
    return services;
}

HostAgentRunner& HostAgentRunner::shared() {
    static const std::shared_ptr<HostAgentRunner> runner = std::make_shared<HostAgentRunner>(hostServices());
    return *runner;
}

std::pair<std::filesystem::path, std::string> HostAgentRunner::workspaceFor(const std::string& workspaceRelative,
                                                                            const std::filesystem::path& projectsRoot) {
    // Slashes first, then blanks: " /app" keeps its slash.
    const std::string relative = UnicodeText::trimmed(trimmedSlashes(workspaceRelative));
    if (relative.empty() || relative == ".") return {projectsRoot, relative};
    return {projectsRoot / relative, relative};
}

std::string HostAgentRunner::start(AmbervaleHostAgentStartRequest request, const std::filesystem::path& projectsRoot,
                                   std::vector<std::filesystem::path> extraAllowedRoots,
                                   std::optional<std::string> tenantUserId) {
    auto [workspace, relative] = workspaceFor(request.workspaceRelative, projectsRoot);
    std::error_code error;
    // ".." may not climb out of the projects root; a link inside it is the
    // owner's own and is followed.
    const bool climbsOut = !PathJail::isInside(PathJail::standardize(workspace), PathJail::standardize(projectsRoot));
    if (climbsOut || !std::filesystem::is_directory(workspace, error)) {
        throw Error("HostAgent", 1, "Workspace not found under Projects: " + relative);
    }
    const std::string id = request.jobId.empty() ? randomUUIDString() : request.jobId;
    request.jobId = id;
    const std::string provider = request.provider;
    const std::string model = request.model;
    auto job = std::make_shared<Job>(id, std::move(request), workspace, projectsRoot, std::move(extraAllowedRoots),
                                     tenantUserId);
    {
        std::lock_guard lock(lock_);
        if (runningJobsBesides(Key{tenantUserId, id}) >= maxRunningJobsPerStarter) {
            throw Error("HostAgent", 2,
                        "Too many host agent jobs running: at most " + std::to_string(maxRunningJobsPerStarter) +
                            " at once. Cancel one, or wait for one to finish.");
        }
        auto& slot = jobs_[Key{tenantUserId, id}];
        if (slot) {
            slot->cancelled = true;
            slot->requestStop();
        }
        slot = job;
    }
    job->appendEvent("status", "Running on Mac Ambervale…");
    AmbervaleFileLogger::logLine("hostAgent start id=" + LogLineText::shortID(id) + " provider=" + provider + " model=" + model +
                                     " ws=" + relative,
                                 kCategory);
    job->launch([self = shared_from_this(), weakJob = std::weak_ptr<Job>(job)](std::stop_token stop) {
        if (auto job = weakJob.lock()) self->run(job, stop);
    });
    return id;
}

std::size_t HostAgentRunner::runningJobsBesides(const Key& key) const {
    std::size_t running = 0;
    for (const auto& [held, job] : jobs_) {
        if (held.first == key.first && held != key && !job->isDone()) ++running;
    }
    return running;
}

std::shared_ptr<HostAgentRunner::Job> HostAgentRunner::find(const Key& key) {
    std::lock_guard lock(lock_);
    const auto found = jobs_.find(key);
    return found == jobs_.end() ? nullptr : found->second;
}

AmbervaleHostAgentPollResult HostAgentRunner::poll(const std::string& jobId, std::int64_t afterIndex,
                                                   const std::optional<std::string>& owner) {
    const auto job = find(Key{owner, jobId});
    if (!job) {
        return {.jobId = jobId, .events = {}, .done = true, .error = "Unknown host agent job", .nextIndex = afterIndex};
    }
    auto snapshot = job->snapshot(afterIndex);
    return {.jobId = jobId,
            .events = std::move(snapshot.events),
            .done = snapshot.done,
            .error = std::move(snapshot.error),
            .nextIndex = snapshot.nextIndex};
}

bool HostAgentRunner::cancel(const std::string& jobId, const std::optional<std::string>& owner) {
    const auto job = find(Key{owner, jobId});
    if (!job) return false;
    job->cancelled = true;
    job->requestStop();
    job->appendEvent("status", "Cancelled");
    ended(job);
    job->finish("Cancelled");
    AmbervaleFileLogger::logLine("hostAgent cancel id=" + LogLineText::shortID(job->id), kCategory);
    return true;
}

void HostAgentRunner::run(const std::shared_ptr<Job>& job, std::stop_token stop) {
    bool finishes = true;
    std::optional<std::string> error;
    try {
        runJob(*job, job, stop);
        // A cancel has already finished the job; a replaced one is unreachable.
        finishes = !job->cancelled && !stop.stop_requested();
    } catch (const JobCancelled&) {
        error = "Cancelled";
    } catch (const std::exception& failure) {
        const std::string description = failure.what();
        AmbervaleFileLogger::logLine(
            "hostAgent fail id=" + LogLineText::shortID(job->id) + ": " + redacted(description, job->request), kCategory);
        error = description;
    }
    job->dropSecrets();
    // Counted among the ended jobs before a poll can see it done: a client
    // that has seen one job end finds the older ones already let go.
    ended(job);
    if (finishes) job->finish(error);
}

// Only the most recently ended jobs stay pollable, so a long-lived host's
// memory does not grow with every job it ever ran.
void HostAgentRunner::ended(const std::shared_ptr<Job>& job) {
    // Forgotten jobs are let go after the lock: letting go may wait for a thread.
    std::vector<std::shared_ptr<Job>> forgotten;
    std::lock_guard lock(lock_);
    const Key key{job->tenantUserId, job->id};
    std::erase_if(endedOrder_, [&](const auto& entry) { return entry.second.lock() == job; });
    endedOrder_.emplace_back(key, job);
    while (endedOrder_.size() > keptEndedJobs) {
        const auto [oldKey, oldJob] = endedOrder_.front();
        endedOrder_.pop_front();
        const auto found = jobs_.find(oldKey);
        if (found != jobs_.end() && found->second == oldJob.lock()) {
            forgotten.push_back(std::move(found->second));
            jobs_.erase(found);
        }
    }
}

std::string HostAgentRunner::systemText(const AmbervaleHostAgentStartRequest& request) const {
    const std::string digest = services_.skillsDigest ? services_.skillsDigest() : std::string();
    return digest.empty() ? request.systemPrompt : request.systemPrompt + "\n\n" + digest;
}

// A teammate's job is not shown the host's MCP tools, and their servers are
// not started for it: they are the owner's processes (HostAgentToolExecutor).
Json HostAgentRunner::toolList(const Job& job) const {
    Json tools = HostAgentToolCatalogue::toolSchemas();
    if (services_.mcpTools && !job.tenantUserId) {
        for (const auto& tool : services_.mcpTools()) tools.push_back(HostAgentToolCatalogue::mcpToolDefinition(tool));
    }
    return tools;
}

void HostAgentRunner::runJob(Job& job, const std::weak_ptr<Job>& weakJob, std::stop_token stop) {
    const AmbervaleHostAgentStartRequest& request = job.request;
    Json history = Json::array({{{"role", "system"}, {"content", systemText(request)}},
                                {{"role", "user"}, {"content", request.userPrompt}}});
    const Json tools = toolList(job);
    const std::int64_t limit = std::clamp<std::int64_t>(request.maxIterations, 1, maximumRounds);
    const auto round = services_.round(request.authKind);
    for (std::int64_t number = 1;; ++number) {
        checkCancelled(job, stop);
        job.appendEvent("status", roundStatus(number));
        const HostAgentRoundResult answer = round->run(request, history, tools, weakJob, stop);
        if (!answer.text.empty()) job.appendEvent("assistant_message", answer.text);
        if (answer.toolCalls.empty()) return;
        history.push_back(assistantMessage(answer));
        runTools(job, answer, history, stop);
        if (number == limit) {
            job.appendEvent("assistant_message",
                            "Stopped after " + std::to_string(limit) + " tool rounds on Mac. Send again to continue.");
            return;
        }
    }
}

void HostAgentRunner::runTools(Job& job, const HostAgentRoundResult& answer, Json& history, std::stop_token stop) {
    for (const auto& call : answer.toolCalls) {
        checkCancelled(job, stop);
        job.appendEvent("tool_start", call.name, call.name, call.id);
        const HostAgentToolResult result = services_.executeTool(call, job, stop);
        job.appendEvent("tool_result", result.text, call.name, call.id, result.isError);
        history.push_back({{"role", "tool"}, {"tool_call_id", call.id}, {"content", result.text}});
    }
}

}  // namespace velto
