#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/AmbervaleHostAgentEvent.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The answer to "agent.hostPoll": the job's events from the asked index on.
struct AmbervaleHostAgentPollResult {
    std::string jobId;
    std::vector<AmbervaleHostAgentEvent> events;
    bool done = false;
    // Why the job failed, or that no job has this id.
    std::optional<std::string> error;
    // Where the next poll should start.
    std::int64_t nextIndex = 0;

    bool operator==(const AmbervaleHostAgentPollResult&) const = default;

    Json toJSON() const;
    static AmbervaleHostAgentPollResult fromJSON(const Json& json);
};

}  // namespace velto
