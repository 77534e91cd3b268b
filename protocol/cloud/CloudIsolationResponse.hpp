#pragma once

#include "protocol/cloud/CloudDevice.hpp"
#include "protocol/cloud/CloudIsolationGrant.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The host's device record after a private-workspace switch, with the grant.
struct CloudIsolationResponse {
    CloudDevice device;
    CloudIsolationGrant grant;

    bool operator==(const CloudIsolationResponse&) const = default;

    Json toJSON() const;
    static CloudIsolationResponse fromJSON(const Json& json);
};

}  // namespace velto
