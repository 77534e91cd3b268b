#include "protocol/wire/AmbervaleSigningStatus.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleSigningStatus::toJSON() const {
    return JSONFieldWriter()
        .boolean("isolationArmed", isolationArmed)
        .boolean("hasCertificate", hasCertificate)
        .records("identities", identities, [](const AmbervaleSigningIdentity& identity) { return identity.toJSON(); })
        .integer("profileCount", profileCount)
        .boolean("hasAscKey", hasAscKey)
        .string("ascKeyId", ascKeyId)
        .take();
}

AmbervaleSigningStatus AmbervaleSigningStatus::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleSigningStatus");
    return AmbervaleSigningStatus{in.boolean("isolationArmed"),
                                  in.boolean("hasCertificate"),
                                  in.records("identities", &AmbervaleSigningIdentity::fromJSON),
                                  in.integer("profileCount"),
                                  in.boolean("hasAscKey"),
                                  in.optionalString("ascKeyId")};
}

}  // namespace velto
