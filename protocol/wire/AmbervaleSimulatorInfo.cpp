#include "protocol/wire/AmbervaleSimulatorInfo.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleSimulatorInfo::toJSON() const {
    return JSONFieldWriter()
        .string("udid", udid)
        .string("name", name)
        .string("state", state)
        .string("runtime", runtime)
        .take();
}

AmbervaleSimulatorInfo AmbervaleSimulatorInfo::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleSimulatorInfo");
    return AmbervaleSimulatorInfo{in.string("udid"), in.string("name"), in.string("state"), in.string("runtime")};
}

}  // namespace velto
