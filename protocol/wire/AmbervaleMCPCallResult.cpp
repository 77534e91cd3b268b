#include "protocol/wire/AmbervaleMCPCallResult.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleMCPCallResult::toJSON() const {
    return JSONFieldWriter().boolean("ok", ok).string("text", text).boolean("isError", isError).take();
}

AmbervaleMCPCallResult AmbervaleMCPCallResult::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleMCPCallResult");
    return AmbervaleMCPCallResult{in.boolean("ok"), in.string("text"), in.boolean("isError")};
}

}  // namespace velto
