#include "MacAmbervaleKit/agent/AmbervaleAgentDispatcher.hpp"

#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodContext.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodTable.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "protocol/wire/AmbervaleHostInfo.hpp"
#include "platform/TeammateSandbox.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

constexpr std::string_view kNoLaunchRefusal = "the teammate's programs run only in its own sandbox, and none was made";

}  // namespace

AmbervaleAgentDispatcher::AmbervaleAgentDispatcher(AmbervaleAgentGates& gates, AmbervaleAgentMethodContext& context)
    : gates_(gates), context_(context) {
    routeBuiltInMethods();
    routeMethodTables();
}

std::string AmbervaleAgentDispatcher::notAvailableMessage(AmbervaleRPCMethod method) {
    return std::string(rawValue(method)) + " is not available on this host yet";
}

void AmbervaleAgentDispatcher::route(AmbervaleRPCMethod method, Handler handler) {
    if (method == AmbervaleRPCMethod::sessionHello) {
        throw Error("AmbervaleAgent", -32602, "session.hello is answered by the gates");
    }
    routes_[static_cast<std::size_t>(method)] = std::move(handler);
}

void AmbervaleAgentDispatcher::routeBuiltInMethods() {
    route(AmbervaleRPCMethod::ping,
          [](const AmbervaleAgentCall&) -> boost::asio::awaitable<AmbervaleJSON> { co_return AmbervaleJSON("pong"); });
    route(AmbervaleRPCMethod::ambervaleInfo,
          [this](const AmbervaleAgentCall&) -> boost::asio::awaitable<AmbervaleJSON> {
              co_return AmbervaleJSON::fromEncodable(AmbervaleHostInfo::current(context_.ports().advertisedInput()));
          });
}

// Each entry is called with the context; the lambda only hands back the
// entry's coroutine, which holds nothing of the lambda while it waits. A
// method declared twice (by two groups, or by a group and the built-ins) is
// a mistake of the tables, found when the first server is made.
void AmbervaleAgentDispatcher::routeMethodTables() {
    for (const auto& group : AmbervaleAgentMethodTable::groups()) {
        for (const AmbervaleAgentMethodEntry& entry : group) {
            Handler& slot = routes_[static_cast<std::size_t>(entry.method)];
            if (slot) {
                throw Error("AmbervaleAgent", -32603, std::string(rawValue(entry.method)) + " is declared twice");
            }
            route(entry.method, [&context = context_, handler = entry.handler](const AmbervaleAgentCall& call) {
                return handler(context, call);
            });
        }
    }
}

boost::asio::awaitable<AmbervaleJSON> AmbervaleAgentDispatcher::dispatch(const AmbervaleRPCRequest& request,
                                                                         AmbervaleAgentConnectionID connection) {
    Admitted admitted = admit(request, connection);
    co_await prepare(admitted);
    co_return co_await run(request, admitted);
}

AmbervaleAgentDispatcher::Admitted AmbervaleAgentDispatcher::admit(const AmbervaleRPCRequest& request,
                                                                   AmbervaleAgentConnectionID connection) {
    AmbervaleAgentGates& gates = gates_;
    const AmbervaleRPCMethod method = AmbervaleAgentGates::lookUp(request.method);
    if (method == AmbervaleRPCMethod::sessionHello) return {method, std::nullopt, gates.sessionHello(request, connection)};
    auto admission = gates.admit(method, request, connection);
    return {method, std::nullopt, std::nullopt, nullptr, std::move(admission.teammate), std::move(admission.caller)};
}

// Only values go to the worker (the teammate and a copy of the way to
// prepare): the gates and their claims belong to the loop, which goes on
// changing them meanwhile.
boost::asio::awaitable<void> AmbervaleAgentDispatcher::prepare(Admitted& admitted) {
    if (!admitted.toPrepare) co_return;
    auto make = [launch = std::move(*admitted.toPrepare)] { return launch.make(); };
    admitted.toPrepare.reset();
    // Named, not temporaries inside co_await: g++ 12 destroys such
    // temporaries twice.
    std::string party = admitted.caller.party;
    auto prepared = BlockingWork::run(std::move(party), std::move(make));
    admitted.teammate = co_await std::move(prepared);
    admitted.tenantEnvironment = admitted.teammate->environment;
}

boost::asio::awaitable<AmbervaleJSON> AmbervaleAgentDispatcher::run(const AmbervaleRPCRequest& request,
                                                                    const Admitted& admitted) {
    if (admitted.answer) co_return *admitted.answer;
    // A copy: a handler routed anew while this one waits must not pull it
    // out from under the running call.
    Handler handler = routes_[static_cast<std::size_t>(admitted.method)];
    if (!handler) throw Error("AmbervaleAgent", 501, notAvailableMessage(admitted.method));
    // The gates name a launch for every teammate's program method; one
    // missing here would start the teammate's programs as the host.
    if (admitted.caller.claims && AmbervaleAgentGates::startsPrograms(admitted.method) && !admitted.teammate) {
        AmbervaleAgentGates::refuseTeammate(kNoLaunchRefusal);
    }
    const AmbervaleAgentCall call{request, admitted.method, admitted.caller, admitted.tenantEnvironment,
                                  admitted.teammate};
    std::optional<std::string> unconfined;
    try {
        co_return co_await handler(call);
    } catch (const TeammateSandboxError& error) {
        unconfined = error.message();
    }
    AmbervaleAgentGates::refuseTeammate(*unconfined);
}

}  // namespace velto
