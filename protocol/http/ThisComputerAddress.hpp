#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// Whether an address reaches this computer itself: loopback (127.0.0.0/8,
// ::1), unspecified (0.0.0.0/8, ::), link-local (169.254.0.0/16, fe80::/10)
// or an address of one of this computer's own interfaces; an IPv6 address
// that carries an IPv4 one (::ffff:a.b.c.d, ::a.b.c.d) counts as that IPv4
// address. A request the host makes on a teammate's behalf may reach none of
// them: there it would come from the host's own party, past every check
// that keeps a teammate away from the owner's local services.
namespace ThisComputerAddress {

bool contains(const sockaddr* address);
// A numeric address ("127.0.0.1", "::1"); text that is no address is not one.
bool contains(std::string_view numeric);

// Looks `host` up (a name or a numeric address) and answers the first of its
// addresses that reaches this computer, or none. Blocks for the lookup.
std::optional<std::string> firstLocalAddressOf(const std::string& host);

// The refusal text for a request to `host` that reached `address`.
std::string refusal(std::string_view host, std::string_view address);

}  // namespace ThisComputerAddress
}  // namespace velto
