#include "protocol/wire/AmbervaleHostAgentEvent.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleHostAgentEvent::toJSON() const {
    return JSONFieldWriter()
        .integer("index", index)
        .string("kind", kind)
        .string("text", text)
        .string("toolName", toolName)
        .string("toolCallId", toolCallId)
        .boolean("isError", isError)
        .take();
}

AmbervaleHostAgentEvent AmbervaleHostAgentEvent::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleHostAgentEvent");
    return AmbervaleHostAgentEvent{in.integer("index"),
                                   in.string("kind"),
                                   in.optionalString("text"),
                                   in.optionalString("toolName"),
                                   in.optionalString("toolCallId"),
                                   in.optionalBoolean("isError")};
}

}  // namespace velto
