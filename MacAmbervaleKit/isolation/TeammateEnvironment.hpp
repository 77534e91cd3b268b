#pragma once

#include <map>
#include <string>
#include <string_view>

#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"

namespace velto {

// The environment every process started for a teammate begins with (SSH
// commands and shells, scripts, the coding agent's tools), built from what
// the teammate needs and never from a copy of the host's own: the host's
// variables carry the owner's session (XAUTHORITY, DISPLAY, the session
// bus, agents' sockets), whatever secret the owner exported, and a PIN
// handed to the host through its environment. The caller adds its own fixed
// values (dialect, TERM, colours, an SSH session's SSH_CONNECTION, SSH_CLIENT
// and SSH_TTY) afterwards and hands the result to TeammateSpawn.
namespace TeammateEnvironment {

using Environment = std::map<std::string, std::string>;

// Of the host's variables, only these pass: the locale (LANG, LANGUAGE,
// LC_*), TERM, TZ and SHELL.
bool keepsHostVariable(std::string_view name);

// Of a client's (SSH "env" and SetEnv requests), every name passes but the
// ones the host decides for the teammate (HOME, USER, LOGNAME and the
// teammate's session values) and the owner's session variables, which name
// nothing of the teammate's.
bool keepsClientVariable(std::string_view name);

// In this order, each replacing what came before: the host's kept variables;
// the client's kept ones; the teammate's session values (HOME and the others
// of ITeamIsolation::sessionEnvironment); USER and LOGNAME, the teammate's
// SSH user name; PATH, the teammate's (the client's PATH or else the host's,
// with nothing from the owner's home, then the teammate's tool and signing
// folders first) with the signing variables. Throws when the teammate's
// folders cannot be made.
Environment build(ITeamIsolation& isolation, const std::string& userID, const Environment& host,
                  const Environment& client);

// For a program of the host's own that runs for the teammate in its sandbox
// (the signing keychain tool): the host's kept variables, the teammate's
// session values, USER and LOGNAME, and a PATH with nothing from the owner's
// home; not the teammate's tool and signing folders first on PATH, which the
// teammate writes in, nor the signing variables, whose making runs this
// program. Throws when the teammate's folders cannot be made.
Environment forHostProgram(ITeamIsolation& isolation, const std::string& userID, const Environment& host);

}  // namespace TeammateEnvironment
}  // namespace velto
