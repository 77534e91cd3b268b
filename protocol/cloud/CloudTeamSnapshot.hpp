#pragma once

#include <optional>
#include <string>

namespace velto {

// The account's team as the host keeps it for the window: the team's name
// and the signed-in account's role in it ("owner", "admin", ...).
struct CloudTeamSnapshot {
    std::optional<std::string> organizationName;
    std::optional<std::string> role;

    bool operator==(const CloudTeamSnapshot&) const = default;
};

}  // namespace velto
