#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// Whether an address reaches this computer itself: loopback (127.0.0.0/8,
// ::1), unspecified (0.0.0.0/8, ::), link-local (169.254.0.0/16, fe80::/10),
// an address of one of this computer's own interfaces, or one the kernel
// routes to this computer (a local route such as `ip route add local
// 10.0.0.0/24 dev lo`, or one a policy rule picks for the connection's
// protocol, ports, mark or owner); an IPv6 address that carries an IPv4 one
// (::ffff:a.b.c.d, ::a.b.c.d) counts as that IPv4 address. A request the
// host makes on a teammate's behalf may reach none of them: there it would
// come from the host's own party, past every check that keeps a teammate
// away from the owner's local services. Where the check cannot tell (the
// kernel cannot be asked), the address is refused as if it were here.
namespace ThisComputerAddress {

// What the check found for one address.
struct Verdict {
    enum class Kind { otherComputer, thisComputer, undecided };
    Kind kind = Kind::otherComputer;
    // Why the check could not tell (undecided only), e.g.
    // "route lookup: Permission denied".
    std::string reason;

    // A request for a teammate may not go there: it is this computer, or
    // may be.
    bool refused() const { return kind != Kind::otherComputer; }
};

// An address a name resolved to that a request for a teammate may not use.
struct LocalAddress {
    std::string address;  // numeric
    Verdict verdict;
};

// `address` as a TCP connection from a new socket of the calling thread
// would reach it, to the port it carries (0: any).
Verdict check(const sockaddr* address);
// The connection `socket` (TCP) makes: to `destination`, before it
// connects, or to its peer once connected (null). The kernel is asked with
// all the socket holds that its rules may choose a route by: the source
// address and port where bound or connected, the mark and the owner; a
// socket bound before it connects is judged by its real source port.
Verdict checkSocket(int socket, const sockaddr* destination = nullptr);
// A numeric address ("127.0.0.1", "::1"); text that is none cannot be
// told apart, and is undecided.
Verdict check(std::string_view numeric);

// Looks `host` up (a name or a numeric address) and answers the first of its
// addresses that is, or may be, this computer for a TCP connection to
// `port` (0: any), or none. Blocks for the lookup.
std::optional<LocalAddress> firstLocalAddressOf(const std::string& host, std::uint16_t port = 0);

// The refusal text for a request to `host` kept from `address`: that it is
// this computer, or why the check could not tell.
std::string refusal(std::string_view host, std::string_view address, const Verdict& verdict);

}  // namespace ThisComputerAddress
}  // namespace velto
