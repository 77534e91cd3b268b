#include "protocol/cloud/CloudDevicesWrap.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

CloudDevicesWrap CloudDevicesWrap::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudDevicesWrap");
    return CloudDevicesWrap{in.records("devices", &CloudDevice::fromJSON)};
}

}  // namespace velto
