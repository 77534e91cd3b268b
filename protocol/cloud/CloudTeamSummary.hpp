#pragma once

#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The organisation an account belongs to, as the account record embeds it.
struct CloudTeamSummary {
    std::string organizationId;
    std::optional<std::string> organizationName;
    std::string role;

    bool operator==(const CloudTeamSummary&) const = default;

    Json toJSON() const;
    static CloudTeamSummary fromJSON(const Json& json);
};

}  // namespace velto
