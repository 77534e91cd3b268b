#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MacAmbervaleKit/agent/AmbervaleAgentCaller.hpp"
#include "MacAmbervaleKit/isolation/TeammateLaunch.hpp"
#include "protocol/wire/AmbervaleRPCMethod.hpp"
#include "protocol/wire/AmbervaleRPCRequest.hpp"

namespace velto {

// One request that passed the gates, as its method's handler sees it.
struct AmbervaleAgentCall {
    const AmbervaleRPCRequest& request;
    AmbervaleRPCMethod method;
    // Whom the request acts for, fixed when it was admitted. There is no
    // connection here on purpose: nothing a handler does may depend on what
    // the gates hold for the connection by the time it runs.
    AmbervaleAgentCaller caller;
    // The teammate's environment, for a method that starts programs and a
    // connection that holds a teammate's claims; none for the owner.
    std::optional<std::map<std::string, std::string>> tenantEnvironment;
    // Set exactly when tenantEnvironment is: how the method's programs are
    // started for the teammate (in its sandbox, never in the host's
    // environment), named by the gates when the request was admitted and
    // made on a worker before the handler runs.
    std::shared_ptr<const TeammateLaunch> teammate{};
};

}  // namespace velto
