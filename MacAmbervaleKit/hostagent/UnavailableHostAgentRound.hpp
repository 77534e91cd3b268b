#pragma once

#include "MacAmbervaleKit/hostagent/HostAgentRound.hpp"
#include "protocol/wire/AmbervaleHostAgentAuthKind.hpp"

namespace velto {

// Stands in for a provider this host cannot reach yet: every round fails
// with "<kind> is not available on this host yet", which ends the job.
class UnavailableHostAgentRound final : public IHostAgentRound {
public:
    explicit UnavailableHostAgentRound(AmbervaleHostAgentAuthKind kind) : kind_(kind) {}

    HostAgentRoundResult run(const AmbervaleHostAgentStartRequest& request, const Json& history, const Json& tools,
                             std::weak_ptr<HostAgentJob> job, std::stop_token stop) override;

private:
    AmbervaleHostAgentAuthKind kind_;
};

}  // namespace velto
