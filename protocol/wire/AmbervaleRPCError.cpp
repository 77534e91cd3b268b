#include "protocol/wire/AmbervaleRPCError.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleRPCError::toJSON() const {
    return JSONFieldWriter().integer("code", code).string("message", message).take();
}

AmbervaleRPCError AmbervaleRPCError::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleRPCError");
    return AmbervaleRPCError{in.integer("code"), in.string("message")};
}

}  // namespace velto
