#include "MacAmbervaleKit/hostagent/UnavailableHostAgentRound.hpp"

#include "protocol/wire/Error.hpp"

namespace velto {

HostAgentRoundResult UnavailableHostAgentRound::run(const AmbervaleHostAgentStartRequest&, const Json&, const Json&,
                                                    std::weak_ptr<HostAgentJob>, std::stop_token) {
    throw Error("HostAgent", 2, std::string(rawValue(kind_)) + " is not available on this host yet");
}

}  // namespace velto
