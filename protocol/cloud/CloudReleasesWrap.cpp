#include "protocol/cloud/CloudReleasesWrap.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

CloudReleasesWrap CloudReleasesWrap::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudReleasesWrap");
    return CloudReleasesWrap{in.records("releases", &CloudAmbervaleRelease::fromJSON)};
}

}  // namespace velto
