#pragma once

#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The cloud's plain acknowledgement (account deletion, accepting an invite).
// The status is not used, but a reply without a text "status" is not an
// acknowledgement.
struct CloudAck {
    std::string status;

    bool operator==(const CloudAck&) const = default;

    static CloudAck fromJSON(const Json& json);
};

}  // namespace velto
