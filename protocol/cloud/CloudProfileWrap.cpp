#include "protocol/cloud/CloudProfileWrap.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

CloudProfileWrap CloudProfileWrap::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudProfileWrap");
    return CloudProfileWrap{in.optionalRecord("profile", &ProxyProfile::fromJSON)};
}

}  // namespace velto
