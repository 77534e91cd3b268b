#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "MacAmbervaleKit/agent/AmbervaleAgentCall.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentConnectionID.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"
#include "MacAmbervaleKit/isolation/TeammateLaunch.hpp"
#include "protocol/wire/AmbervaleJSON.hpp"
#include "protocol/wire/AmbervaleRPCMethod.hpp"
#include "protocol/wire/AmbervaleRPCRequest.hpp"

namespace velto {

class AmbervaleAgentMethodContext;

// Turns one decoded request into one result or one error: the method lookup,
// "session.hello", the gates, the teammate's launch they ask for, then the
// handler of the method. The handlers are the method groups' tables
// (AmbervaleAgentMethodTable), each run over the method context; a method no
// group declares answers an error that says it is not available, so a client
// can tell it from a refusal. Runs on the main actor; the launch is made on a
// worker, as the connection's party's work.
class AmbervaleAgentDispatcher {
public:
    using Handler = std::function<boost::asio::awaitable<AmbervaleJSON>(const AmbervaleAgentCall&)>;

    // What the gates let through of one request: its method, or the answer
    // when the gates gave it themselves ("session.hello"). A teammate's
    // launch is first only named (toPrepare); prepare makes it and sets
    // teammate and tenantEnvironment.
    struct Admitted {
        AmbervaleRPCMethod method = AmbervaleRPCMethod::ping;
        std::optional<std::map<std::string, std::string>> tenantEnvironment;
        std::optional<AmbervaleJSON> answer;
        std::shared_ptr<const TeammateLaunch> teammate{};
        std::optional<AmbervaleAgentGates::LaunchToPrepare> toPrepare{};
        // Whom the request acts for from here to its answer, whatever
        // becomes of its connection meanwhile.
        AmbervaleAgentCaller caller{};
    };

    // Neither is owned: both must outlive the dispatcher.
    AmbervaleAgentDispatcher(AmbervaleAgentGates& gates, AmbervaleAgentMethodContext& context);

    // admit, prepare, then run.
    boost::asio::awaitable<AmbervaleJSON> dispatch(const AmbervaleRPCRequest& request,
                                                   AmbervaleAgentConnectionID connection);
    // The method lookup and the gates, before anything of the method runs:
    // throws their refusal. Decides who may, and nothing more, on the loop.
    Admitted admit(const AmbervaleRPCRequest& request, AmbervaleAgentConnectionID connection);
    // Makes the teammate's launch the gates named, on the shared workers as
    // the caller's party's work (BlockingWork::run), so that no party's
    // start holds the loop every other connection is served on. Throws the
    // gates' refusal when the launch cannot be made; does nothing for a
    // request that needs none. `admitted` must outlive the call.
    boost::asio::awaitable<void> prepare(Admitted& admitted);
    // The admitted request's handler, as the caller admission found;
    // `admitted` must outlive the call. A teammate's sandbox that cannot be
    // made refuses the request with "scope_denied" and the cause, and a
    // teammate's program method without its launch is refused, never run in
    // the host's own environment.
    boost::asio::awaitable<AmbervaleJSON> run(const AmbervaleRPCRequest& request, const Admitted& admitted);

    // Serves a method with a handler (replacing the one it had). "session.hello"
    // is answered by the gates and cannot be routed.
    void route(AmbervaleRPCMethod method, Handler handler);

    // The text of a method that no subsystem serves yet.
    static std::string notAvailableMessage(AmbervaleRPCMethod method);

private:
    void routeBuiltInMethods();
    void routeMethodTables();

    AmbervaleAgentGates& gates_;
    AmbervaleAgentMethodContext& context_;
    std::array<Handler, kAmbervaleRPCMethods.size()> routes_;
};

}  // namespace velto
