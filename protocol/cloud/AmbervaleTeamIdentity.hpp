#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// A teammate logs in to this host under "u_" and their cloud user id; the
// owner never has that form, which is how the two are told apart.
namespace AmbervaleTeamIdentity {

// "u_" + the user id trimmed of white space and line breaks.
std::string sshUserName(std::string_view userID);

// The user id inside a teammate's SSH user name (trimmed first): what
// follows "u_" when it is 36 characters with exactly four "-"; else none.
std::optional<std::string> userID(std::string_view sshUserName);

}  // namespace AmbervaleTeamIdentity
}  // namespace velto
