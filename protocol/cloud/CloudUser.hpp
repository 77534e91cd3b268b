#pragma once

#include <optional>
#include <string>

#include "protocol/cloud/CloudTeamSummary.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The signed-in cloud account. Timestamps stay the cloud's text: nothing
// here reads them, so nothing here may reject or rewrite them.
struct CloudUser {
    std::string id;
    std::string email;
    std::string role;
    bool disabled = false;
    std::string createdAt;
    std::optional<CloudTeamSummary> team;  // absent when the account has no organisation

    bool operator==(const CloudUser&) const = default;

    Json toJSON() const;
    static CloudUser fromJSON(const Json& json);
};

}  // namespace velto
