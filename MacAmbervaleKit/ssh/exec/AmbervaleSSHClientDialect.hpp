#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/RawStringEnum.hpp"

namespace velto {

// Which kind of client sent an exec request: the system's own clients, or an
// editor's remote-SSH feature that bootstraps itself by piping a bash script
// into the channel. The exec handler exports the raw value to the child as
// "VELTO_SSH_DIALECT" and times the exit report by it.
enum class AmbervaleSSHClientDialect {
    native,
    remoteSsh,
};

inline constexpr RawStringTable<AmbervaleSSHClientDialect, 2> kAmbervaleSSHClientDialects{
    "AmbervaleSSHClientDialect", {"native", "remoteSsh"}};

inline constexpr std::string_view rawValue(AmbervaleSSHClientDialect dialect) {
    return kAmbervaleSSHClientDialects.rawValue(dialect);
}

inline constexpr std::optional<AmbervaleSSHClientDialect> parseAmbervaleSSHClientDialect(std::string_view raw) {
    return kAmbervaleSSHClientDialects.parse(raw);
}

namespace AmbervaleSSHClientDialectRules {

// Environment names clients set through SSH environment requests before exec.
namespace HintKey {
inline constexpr const char* client = "VELTO_CLIENT";
inline constexpr const char* clientOS = "VELTO_CLIENT_OS";
inline constexpr const char* transport = "VELTO_CLIENT_TRANSPORT";
inline constexpr const char* app = "VELTO_CLIENT_APP";
}  // namespace HintKey

inline constexpr const char* editorExtensionClient = "vscode-extension";
inline constexpr const char* remoteSSHTransport = "remote-ssh";

// True when the client is an editor's remote-SSH client: told by its hints
// first, and without hints by the shape of the command.
bool isRemoteSSH(std::string_view command, const std::map<std::string, std::string>& environment);

// True when the command is a bash invocation that reads its script from
// standard input.
bool needsStdin(std::string_view command);

}  // namespace AmbervaleSSHClientDialectRules
}  // namespace velto
