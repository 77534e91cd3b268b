#include "MacAmbervaleKit/agent/AmbervaleAgentHostAgentMethods.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodContext.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentRunner.hpp"
#include "protocol/http/HTTPURL.hpp"
#include "protocol/http/ThisComputerAddress.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;

// Where a teammate's job works, and the folders it may reach.
struct TeammateWorkspace {
    std::filesystem::path root;
    std::vector<std::filesystem::path> allowed;
};

constexpr std::string_view kNoWorkspace =
    "private workspaces are off, and a teammate's job runs only in its own workspace and sandbox";

std::string jobIdOf(const AmbervaleAgentParams& params, const char* method) {
    const auto id = params.string("jobId");
    if (!id || id->empty()) AmbervaleAgentParams::refuse(std::string(method) + " requires params.jobId");
    return *id;
}

// A teammate's base URL that names this computer, or an address the check
// cannot decide, is refused at once, with the reason; the job's own
// requests hold to the same rule whatever the name resolves to later
// (HTTPRequest::otherComputersOnly).
boost::asio::awaitable<void> refuseLocalBaseURL(const std::optional<std::string>& baseURL) {
    const auto url = HTTPURL::parse(UnicodeText::trimmed(baseURL.value_or("")));
    if (!url) co_return;
    // The port goes into the question: a policy rule may route one port of
    // an address here and the rest elsewhere.
    std::uint16_t port = 0;
    std::from_chars(url->port.data(), url->port.data() + url->port.size(), port);
    auto lookUp = [host = url->host, port] { return ThisComputerAddress::firstLocalAddressOf(host, port); };
    const auto local = co_await BlockingWork::runAlone(std::move(lookUp));
    if (local) throw Error("HostAgent", 3, ThisComputerAddress::refusal(url->host, local->address, local->verdict));
}

Result hostStart(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const auto runner = context.hostAgentRunner();
    if (!call.request.params) AmbervaleAgentParams::refuse("agent.hostStart requires params");
    auto request = AmbervaleHostAgentStartRequest::fromJSON(AmbervaleJSON(*call.request.params).toJSON());
    const std::filesystem::path projectsRoot = context.projectsRoot();
    std::filesystem::path root = projectsRoot;
    std::vector<std::filesystem::path> allowed;
    // Whoever the connection's claims named when the request was admitted,
    // also once isolation is off, so that a teammate neither starts nor
    // reads the owner's jobs.
    const auto teammate = call.caller.teammate();
    if (teammate) {
        co_await refuseLocalBaseURL(request.baseURL);
        auto& isolation = context.gates().isolation();
        // Off, the workspace lookup answers the owner's projects root.
        if (!isolation.isArmed()) AmbervaleAgentGates::refuseTeammate(kNoWorkspace);
        // The lookups make the teammate's folders: the party's work, off the
        // loop. The gates hold the isolation for longer than any request.
        auto workspace = [&isolation, user = isolation.teamSSHUserName(*teammate), projectsRoot] {
            TeammateWorkspace found{isolation.tenantProjectsRoot(user, projectsRoot), {}};
            try {
                found.allowed = isolation.allowedRoots(user, projectsRoot);
            } catch (const std::exception&) {
                found.allowed = {found.root};
            }
            return found;
        };
        // Named, not a temporary inside co_await: g++ 12 destroys such
        // temporaries twice.
        auto lookUp = BlockingWork::run(call.caller.party, std::move(workspace));
        TeammateWorkspace found = co_await std::move(lookUp);
        root = std::move(found.root);
        allowed = std::move(found.allowed);
    }
    const std::string id = runner().start(std::move(request), root, std::move(allowed), teammate);
    co_return AmbervaleJSON(AmbervaleJSON::Object{{"jobId", AmbervaleJSON(id)}, {"ok", AmbervaleJSON(true)}});
}

Result hostPoll(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const auto runner = context.hostAgentRunner();
    const AmbervaleAgentParams params(call.request);
    const std::string id = jobIdOf(params, "agent.hostPoll");
    const auto result = runner().poll(id, params.integer("afterIndex").value_or(0), call.caller.teammate());
    co_return AmbervaleJSON::fromJSON(result.toJSON());
}

Result hostCancel(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const auto runner = context.hostAgentRunner();
    const AmbervaleAgentParams params(call.request);
    const std::string id = jobIdOf(params, "agent.hostCancel");
    const bool cancelled = runner().cancel(id, call.caller.teammate());
    co_return AmbervaleJSON(AmbervaleJSON::Object{{"ok", AmbervaleJSON(cancelled)}, {"jobId", AmbervaleJSON(id)}});
}

}  // namespace

std::span<const AmbervaleAgentMethodEntry> AmbervaleAgentHostAgentMethods::methods() {
    static constexpr AmbervaleAgentMethodEntry table[] = {
        {AmbervaleRPCMethod::agentHostStart, hostStart},
        {AmbervaleRPCMethod::agentHostPoll, hostPoll},
        {AmbervaleRPCMethod::agentHostCancel, hostCancel},
    };
    return table;
}

}  // namespace velto
