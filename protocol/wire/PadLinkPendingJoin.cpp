#include "protocol/wire/PadLinkPendingJoin.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json PadLinkPendingJoin::toJSON() const {
    return JSONFieldWriter().string("deviceID", deviceID).string("clientName", clientName).take();
}

PadLinkPendingJoin PadLinkPendingJoin::fromJSON(const Json& json) {
    JSONFieldReader in(json, "PadLinkPendingJoin");
    return PadLinkPendingJoin{in.string("deviceID"), in.string("clientName")};
}

}  // namespace velto
