#include "MacAmbervaleKit/agent/AmbervaleAgentHostAgentMethods.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentRunner.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
using RunnerRef = std::function<HostAgentRunner&()>;

// The teammate a connection acts for while isolation is armed; none for the owner.
std::optional<std::string> teammateOf(AmbervaleAgentServer& server, const AmbervaleAgentCall& call) {
    auto& gates = server.gates();
    if (!gates.isolation().isArmed()) return std::nullopt;
    const auto claims = gates.claims(call.connection);
    if (!claims) return std::nullopt;
    return claims->subject;
}

std::string jobIdOf(const AmbervaleAgentParams& params, const char* method) {
    const auto id = params.string("jobId");
    if (!id || id->empty()) AmbervaleAgentParams::refuse(std::string(method) + " requires params.jobId");
    return *id;
}

Result hostStart(AmbervaleAgentServer& server, RunnerRef runner, const AmbervaleAgentCall& call) {
    if (!call.request.params) AmbervaleAgentParams::refuse("agent.hostStart requires params");
    auto request = AmbervaleHostAgentStartRequest::fromJSON(AmbervaleJSON(*call.request.params).toJSON());
    std::filesystem::path root = server.projectsRoot;
    std::vector<std::filesystem::path> allowed;
    const auto teammate = teammateOf(server, call);
    if (teammate) {
        auto& isolation = server.gates().isolation();
        const std::string user = isolation.teamSSHUserName(*teammate);
        root = isolation.tenantProjectsRoot(user, server.projectsRoot);
        try {
            allowed = isolation.allowedRoots(user, server.projectsRoot);
        } catch (const std::exception&) {
            allowed = {root};
        }
    }
    const std::string id = runner().start(std::move(request), root, std::move(allowed), teammate);
    co_return AmbervaleJSON(AmbervaleJSON::Object{{"jobId", AmbervaleJSON(id)}, {"ok", AmbervaleJSON(true)}});
}

Result hostPoll(AmbervaleAgentServer& server, RunnerRef runner, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    const std::string id = jobIdOf(params, "agent.hostPoll");
    const auto result = runner().poll(id, params.integer("afterIndex").value_or(0), teammateOf(server, call));
    co_return AmbervaleJSON::fromJSON(result.toJSON());
}

Result hostCancel(AmbervaleAgentServer& server, RunnerRef runner, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    const std::string id = jobIdOf(params, "agent.hostCancel");
    const bool cancelled = runner().cancel(id, teammateOf(server, call));
    co_return AmbervaleJSON(AmbervaleJSON::Object{{"ok", AmbervaleJSON(cancelled)}, {"jobId", AmbervaleJSON(id)}});
}

}  // namespace

void AmbervaleAgentHostAgentMethods::route(AmbervaleAgentServer& server, RunnerRef runner) {
    auto& dispatcher = server.dispatcher();
    dispatcher.route(AmbervaleRPCMethod::agentHostStart, [&server, runner](const AmbervaleAgentCall& call) {
        return hostStart(server, runner, call);
    });
    dispatcher.route(AmbervaleRPCMethod::agentHostPoll, [&server, runner](const AmbervaleAgentCall& call) {
        return hostPoll(server, runner, call);
    });
    dispatcher.route(AmbervaleRPCMethod::agentHostCancel, [&server, runner](const AmbervaleAgentCall& call) {
        return hostCancel(server, runner, call);
    });
}

}  // namespace velto
