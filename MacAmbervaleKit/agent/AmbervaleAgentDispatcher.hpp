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
#include "MacAmbervaleKit/isolation/TeammateLaunch.hpp"
#include "protocol/wire/AmbervaleJSON.hpp"
#include "protocol/wire/AmbervaleRPCMethod.hpp"
#include "protocol/wire/AmbervaleRPCRequest.hpp"

namespace velto {

class AmbervaleAgentGates;
class AmbervaleAgentMethodContext;

// Turns one decoded request into one result or one error: the method lookup,
// "session.hello", the gates, then the handler of the method. The handlers
// are the method groups' tables (AmbervaleAgentMethodTable), each run over
// the method context; a method no group declares answers an error that says
// it is not available, so a client can tell it from a refusal. Runs on the
// main actor.
class AmbervaleAgentDispatcher {
public:
    using Handler = std::function<boost::asio::awaitable<AmbervaleJSON>(const AmbervaleAgentCall&)>;

    // What the gates let through of one request: its method, or the answer
    // when the gates gave it themselves ("session.hello").
    struct Admitted {
        AmbervaleRPCMethod method = AmbervaleRPCMethod::ping;
        std::optional<std::map<std::string, std::string>> tenantEnvironment;
        std::optional<AmbervaleJSON> answer;
        std::shared_ptr<const TeammateLaunch> teammate{};
    };

    // Neither is owned: both must outlive the dispatcher.
    AmbervaleAgentDispatcher(AmbervaleAgentGates& gates, AmbervaleAgentMethodContext& context);

    // admit, then run.
    boost::asio::awaitable<AmbervaleJSON> dispatch(const AmbervaleRPCRequest& request,
                                                   AmbervaleAgentConnectionID connection);
    // The method lookup and the gates, before anything of the method runs:
    // throws their refusal.
    Admitted admit(const AmbervaleRPCRequest& request, AmbervaleAgentConnectionID connection);
    // The admitted request's handler; `admitted` must outlive the call. A
    // teammate's sandbox that cannot be made refuses the request with
    // "scope_denied" and the cause.
    boost::asio::awaitable<AmbervaleJSON> run(const AmbervaleRPCRequest& request,
                                              AmbervaleAgentConnectionID connection, const Admitted& admitted);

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
