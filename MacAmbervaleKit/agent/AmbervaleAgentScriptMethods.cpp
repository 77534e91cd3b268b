#include "MacAmbervaleKit/agent/AmbervaleAgentScriptMethods.hpp"

#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodContext.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/tools/ScriptsRunner.hpp"
#include "MacAmbervaleKit/tools/ScriptsStore.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;

ScriptsRunner::Invocation invocationOf(const AmbervaleAgentParams& params) {
    const std::string path = UnicodeText::trimmed(params.text("path"));
    if (path.empty()) AmbervaleAgentParams::refuse("scripts.exec requires params.path");
    auto timeout = params.integer("timeoutSec");
    if (!timeout) timeout = params.integer("timeoutSeconds");
    return ScriptsRunner::Invocation{.path = path,
                                     .arguments = params.stringElements("arguments"),
                                     .workingDirectory = params.string("workingDirectory"),
                                     .timeoutSeconds = timeout,
                                     .standardInput = params.string("stdin"),
                                     .label = params.string("name").value_or("exec")};
}

// A connection that presented a ticket acts for that teammate, also once
// isolation is off (its claims still speak for it); everyone else is the
// owner. Who it is was decided when the request was admitted.
ScriptsRunner::Requester requesterOf(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    ScriptsRunner::Requester requester;
    if (call.teammate) {
        requester.sshUserName = context.gates().isolation().teamSSHUserName(call.teammate->userID);
        requester.environment = call.tenantEnvironment;
        requester.tenantID = call.teammate->userID;
    }
    return requester;
}

Result scriptsExec(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const std::shared_ptr<const ScriptsRunner> runner = context.scriptsRunner();
    const AmbervaleAgentParams params(call.request);
    // Named, not a temporary inside co_await: g++ 12 destroys such
    // temporaries twice.
    auto run = [runner, invocation = invocationOf(params), requester = requesterOf(context, call),
                projectsRoot = context.projectsRoot()] { return runner->exec(invocation, requester, projectsRoot); };
    const auto result = co_await BlockingWork::runAlone(std::move(run));
    co_return AmbervaleJSON::fromEncodable(result);
}

// A registered script, found by id or else by name, run like an ad-hoc one.
// An empty "id" is not replaced by "name": the client named nothing.
Result scriptsRun(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const std::shared_ptr<const ScriptsRunner> runner = context.scriptsRunner();
    const AmbervaleAgentParams params(call.request);
    const std::string key = params.string("id").value_or(params.text("name"));
    if (key.empty()) AmbervaleAgentParams::refuse("scripts.run requires params.id or params.name");
    auto run = [runner, key, &store = context.scriptsStore(), timeout = params.integer("timeoutSeconds"),
                requester = requesterOf(context, call), projectsRoot = context.projectsRoot()] {
        const auto script = store.find(key);
        if (!script) AmbervaleAgentParams::refuse("Script not found: " + key);
        return runner->run(*script, timeout, requester, projectsRoot);
    };
    const auto result = co_await BlockingWork::runAlone(std::move(run));
    co_return AmbervaleJSON::fromEncodable(result);
}

}  // namespace

std::span<const AmbervaleAgentMethodEntry> AmbervaleAgentScriptMethods::methods() {
    static constexpr AmbervaleAgentMethodEntry table[] = {
        {AmbervaleRPCMethod::scriptsExec, scriptsExec},
        {AmbervaleRPCMethod::scriptsRun, scriptsRun},
    };
    return table;
}

}  // namespace velto
