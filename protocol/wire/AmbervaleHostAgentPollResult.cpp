#include "protocol/wire/AmbervaleHostAgentPollResult.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleHostAgentPollResult::toJSON() const {
    return JSONFieldWriter()
        .string("jobId", jobId)
        .records("events", events, [](const AmbervaleHostAgentEvent& event) { return event.toJSON(); })
        .boolean("done", done)
        .string("error", error)
        .integer("nextIndex", nextIndex)
        .take();
}

AmbervaleHostAgentPollResult AmbervaleHostAgentPollResult::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleHostAgentPollResult");
    return AmbervaleHostAgentPollResult{in.string("jobId"),
                                        in.records("events", &AmbervaleHostAgentEvent::fromJSON),
                                        in.boolean("done"), in.optionalString("error"), in.integer("nextIndex")};
}

}  // namespace velto
