#include "protocol/wire/AmbervaleSigningIdentity.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleSigningIdentity::toJSON() const {
    return JSONFieldWriter().string("name", name).string("sha1", sha1).take();
}

AmbervaleSigningIdentity AmbervaleSigningIdentity::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleSigningIdentity");
    return AmbervaleSigningIdentity{in.string("name"), in.string("sha1")};
}

}  // namespace velto
