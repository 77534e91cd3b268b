#include "protocol/cloud/CloudIsolationResponse.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json CloudIsolationResponse::toJSON() const {
    return JSONFieldWriter().value("device", device.toJSON()).value("grant", grant.toJSON()).take();
}

CloudIsolationResponse CloudIsolationResponse::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudIsolationResponse");
    return CloudIsolationResponse{in.record("device", &CloudDevice::fromJSON),
                                  in.record("grant", &CloudIsolationGrant::fromJSON)};
}

}  // namespace velto
