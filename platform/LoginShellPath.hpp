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

// kRestore in the languages of the login shells that read no POSIX
// assignment.
inline constexpr const char* kRestoreFish =
    "set -gx PATH (string split -- : \"$VELTO_SESSION_PATH\"); set -e VELTO_SESSION_PATH\n";
inline constexpr const char* kRestoreCsh = "setenv PATH \"$VELTO_SESSION_PATH\"; unsetenv VELTO_SESSION_PATH\n";

// kRestore for the shell of that file name ("fish", "tcsh", "zsh").
inline std::string restoreIn(const std::string& shellName) {
    if (shellName == "fish") return kRestoreFish;
    if (shellName == "csh" || shellName == "tcsh") return kRestoreCsh;
    return kRestore;
}

// Copies the environment's PATH into the variable the lines above read.
inline void carry(std::map<std::string, std::string>& environment) { environment[kVariable] = environment["PATH"]; }

}  // namespace velto::LoginShellPath
