#pragma once

#include <map>
#include <string>

namespace velto::LoginShellPath {

// A login shell's profile sets PATH anew (Debian's /etc/profile does in every
// one), which would drop the folders the host put in front. The prepared PATH
// travels in this variable, never in a script's text, and one of the lines
// below, run once the profile has, puts it back.
inline constexpr const char* kVariable = "VELTO_SESSION_PATH";

// The prepared PATH alone.
inline constexpr const char* kRestore = "PATH=\"$VELTO_SESSION_PATH\"; export PATH; unset VELTO_SESSION_PATH\n";

// The prepared PATH in front of what the profile set.
inline constexpr const char* kPutInFront =
    "PATH=\"$VELTO_SESSION_PATH${PATH:+:$PATH}\"; export PATH; unset VELTO_SESSION_PATH\n";

// Copies the environment's PATH into the variable the lines above read.
inline void carry(std::map<std::string, std::string>& environment) { environment[kVariable] = environment["PATH"]; }

}  // namespace velto::LoginShellPath
