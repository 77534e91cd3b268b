#pragma once

#include <vector>

#include "protocol/cloud/CloudDevice.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The device list's reply: {"devices": [...]}.
struct CloudDevicesWrap {
    std::vector<CloudDevice> devices;

    bool operator==(const CloudDevicesWrap&) const = default;

    static CloudDevicesWrap fromJSON(const Json& json);
};

}  // namespace velto
