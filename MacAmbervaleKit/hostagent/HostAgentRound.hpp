#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "MacAmbervaleKit/hostagent/HostAgentToolCall.hpp"
#include "protocol/wire/AmbervaleHostAgentStartRequest.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

class HostAgentJob;

// The model's answer to one round: its whole text and the tools it asked for.
struct HostAgentRoundResult {
    std::string text;
    std::vector<HostAgentToolCall> toolCalls;
};

// One model round against a provider. The job loop calls it with the whole
// history (chat form) and the tool list on the job's own thread; it appends
// streamed text to the job through HostAgentJob::appendAssistantDelta and
// throws on a provider or transport failure. A stop request on `stop` means
// the job was cancelled: a round that is waiting should give up.
class IHostAgentRound {
public:
    virtual ~IHostAgentRound() = default;
    virtual HostAgentRoundResult run(const AmbervaleHostAgentStartRequest& request, const Json& history,
                                     const Json& tools, std::weak_ptr<HostAgentJob> job, std::stop_token stop) = 0;
};

}  // namespace velto
