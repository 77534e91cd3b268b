#include "protocol/cloud/CloudAck.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

CloudAck CloudAck::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudAck");
    return CloudAck{in.string("status")};
}

}  // namespace velto
