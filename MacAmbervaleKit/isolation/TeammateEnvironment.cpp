#include "MacAmbervaleKit/isolation/TeammateEnvironment.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/ChildSearchPath.hpp"

namespace velto {
namespace {

constexpr std::array<std::string_view, 5> kTeammateHostNames{"LANG", "LANGUAGE", "TERM", "TZ", "SHELL"};

// What the host sets for the teammate, and what would point a teammate's
// tools at the owner's session.
constexpr std::array<std::string_view, 14> kTeammateHostDecidedNames{
    "HOME",        "USER",          "LOGNAME",          "CFFIXED_USER_HOME", "VELTO_PROJECTS_ROOT",
    "VELTO_TENANT_ID", "SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "XDG_RUNTIME_DIR",
    "XAUTHORITY",  "DISPLAY",       "WAYLAND_DISPLAY",  "SESSION_MANAGER"};

bool namedIn(std::string_view name, const auto& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<std::string> variableIn(const TeammateEnvironment::Environment& environment, const char* name) {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

// HOME and the teammate's other session values, then who it is.
void addTeammateValues(TeammateEnvironment::Environment& environment, ITeamIsolation& isolation,
                       const std::string& userID) {
    for (const auto& [name, value] : isolation.sessionEnvironment(userID)) environment[name] = value;
    const std::string user = isolation.teamSSHUserName(userID);
    environment["USER"] = user;
    environment["LOGNAME"] = user;
}

}  // namespace

bool TeammateEnvironment::keepsHostVariable(std::string_view name) {
    return namedIn(name, kTeammateHostNames) || name.starts_with("LC_");
}

bool TeammateEnvironment::keepsClientVariable(std::string_view name) { return !namedIn(name, kTeammateHostDecidedNames); }

TeammateEnvironment::Environment TeammateEnvironment::build(ITeamIsolation& isolation, const std::string& userID,
                                                            const Environment& host, const Environment& client) {
    Environment environment;
    for (const auto& [name, value] : host) {
        if (keepsHostVariable(name)) environment[name] = value;
    }
    for (const auto& [name, value] : client) {
        if (keepsClientVariable(name)) environment[name] = value;
    }
    addTeammateValues(environment, isolation, userID);
    auto path = variableIn(client, "PATH");
    if (!path) path = variableIn(host, "PATH");
    environment["PATH"] = childSearchPath(path, true);
    isolation.applyToolPath(userID, environment);
    isolation.applySigningEnvironment(userID, environment);
    return environment;
}

TeammateEnvironment::Environment TeammateEnvironment::forHostProgram(ITeamIsolation& isolation,
                                                                     const std::string& userID,
                                                                     const Environment& host) {
    Environment environment;
    for (const auto& [name, value] : host) {
        if (keepsHostVariable(name)) environment[name] = value;
    }
    addTeammateValues(environment, isolation, userID);
    environment["PATH"] = childSearchPath(variableIn(host, "PATH"), true);
    return environment;
}

}  // namespace velto
