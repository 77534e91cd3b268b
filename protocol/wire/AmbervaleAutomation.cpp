#include "protocol/wire/AmbervaleAutomation.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleAutomation::toJSON(JSONDateStyle style) const {
    return JSONFieldWriter()
        .string("id", id)
        .string("name", name)
        .records("steps", steps, [](const AmbervaleAutomationStep& step) { return step.toJSON(); })
        .date("updatedAt", updatedAt, style)
        .take();
}

AmbervaleAutomation AmbervaleAutomation::fromJSON(const Json& json, JSONDateStyle style) {
    JSONFieldReader in(json, "AmbervaleAutomation");
    return AmbervaleAutomation{in.string("id"), in.string("name"),
                               in.records("steps", &AmbervaleAutomationStep::fromJSON), in.date("updatedAt", style)};
}

}  // namespace velto
