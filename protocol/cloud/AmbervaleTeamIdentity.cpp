#include "protocol/cloud/AmbervaleTeamIdentity.hpp"

#include <algorithm>

#include "protocol/wire/UnicodeText.hpp"

namespace velto::AmbervaleTeamIdentity {

std::string sshUserName(std::string_view userID) { return "u_" + UnicodeText::trimmed(userID); }

std::optional<std::string> userID(std::string_view sshUserName) {
    const std::string name = UnicodeText::trimmed(sshUserName);
    if (!name.starts_with("u_")) return std::nullopt;
    std::string rest = name.substr(2);
    if (UnicodeText::characterCount(rest) != 36 || std::count(rest.begin(), rest.end(), '-') != 4) {
        return std::nullopt;
    }
    return rest;
}

}  // namespace velto::AmbervaleTeamIdentity
