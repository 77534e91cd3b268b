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

// The name of a global request libssh refused by itself, when its detail
// line (the function that wrote it and the text) tells of one; none for
// OpenSSH's no-more-sessions notice, which asks for nothing.
std::optional<std::string> refusedGlobalRequest(std::string_view function, std::string_view text);
// The type of a channel a client asks to open, when the detail line tells it.
std::optional<std::string> openedChannelType(std::string_view function, std::string_view text);

// The log line of a refused request; name is as the client sent it, or
// empty when unknown.
std::string logLine(std::string_view name);

}  // namespace RefusedForwardRequest
}  // namespace velto
