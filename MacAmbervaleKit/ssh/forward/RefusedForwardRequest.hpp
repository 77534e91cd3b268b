#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// Requests the host does not serve and libssh turns away without telling
// the host their names: Unix-socket forwarding ("direct-streamlocal@
// openssh.com" channels for ssh -L/-W to a socket path,
// "streamlocal-forward@openssh.com" global requests for ssh -R of one) and
// any other unknown channel type or global request. libssh names them only
// in its own detail lines, which the connection reads while it carries no
// data (when those lines cost nothing worth counting).
namespace RefusedForwardRequest {

// OpenSSH's client says with this global request that it opens no further
// session on the connection, and wants no answer.
inline constexpr std::string_view kNoMoreSessions = "no-more-sessions@openssh.com";

// The name of a global request libssh refused by itself, when its detail
// line (the function that wrote it and the text) tells of one; none for
// OpenSSH's no-more-sessions notice, which asks for nothing.
std::optional<std::string> refusedGlobalRequest(std::string_view function, std::string_view text);
// Whether the detail line tells of OpenSSH's no-more-sessions notice, whose
// name libssh gives nowhere else.
bool isNoMoreSessionsNotice(std::string_view function, std::string_view text);
// Whether a warning line is the one libssh 0.10 writes after every global
// request it turns away, malformed or merely unknown ("Invalid
// SSH_MSG_GLOBAL_REQUEST packet"): OpenSSH's client, which sends its
// no-more-sessions notice at every login, would have it in the log each
// time, saying nothing.
bool isGlobalRefusalWarning(std::string_view function, std::string_view text);
// The type of a channel a client asks to open, when the detail line tells it.
std::optional<std::string> openedChannelType(std::string_view function, std::string_view text);

// The log line of a refused request; name is as the client sent it, or
// empty when unknown.
std::string logLine(std::string_view name);

}  // namespace RefusedForwardRequest
}  // namespace velto
