#include "protocol/cloud/CloudTokens.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json CloudTokens::toJSON() const {
    return JSONFieldWriter()
        .string("access_token", accessToken)
        .string("refresh_token", refreshToken)
        .integer("expires_in", expiresIn)
        .string("token_type", tokenType)
        .take();
}

CloudTokens CloudTokens::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudTokens");
    return CloudTokens{in.string("access_token"), in.string("refresh_token"), in.integer("expires_in"),
                       in.string("token_type")};
}

}  // namespace velto
