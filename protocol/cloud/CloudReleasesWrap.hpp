#pragma once

#include <vector>

#include "protocol/cloud/CloudAmbervaleRelease.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The release feed's reply: {"releases": [...]}, newest first as sent.
struct CloudReleasesWrap {
    std::vector<CloudAmbervaleRelease> releases;

    bool operator==(const CloudReleasesWrap&) const = default;

    static CloudReleasesWrap fromJSON(const Json& json);
};

}  // namespace velto
