#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// Asks the kernel how it would send a packet from this computer (an
// rtnetlink RTM_GETROUTE, as `ip route get` asks). Only the kernel knows
// every address it delivers to this computer's own sockets: besides the
// interfaces' addresses, a route of type local (`ip route add local
// 10.0.0.0/24 dev lo`) makes a whole range this computer without any
// interface holding it, and a policy rule may choose the table by protocol,
// port, mark or user (`ip rule add ipproto tcp dport 8080 lookup 100`), so
// the question carries all of them that the connection will carry.
class KernelRouteLookup {
public:
    // One connection's packets as the kernel's routing sees them.
    struct Flow {
        // Address and port; a port of 0 is left out of the question.
        sockaddr_storage destination{};
        // Address and port where the socket has them: family AF_UNSPEC, an
        // unspecified address or a port of 0 leaves that part out.
        sockaddr_storage source{};
        std::uint8_t protocol = 0;  // IPPROTO_TCP, or 0 to leave it out
        std::optional<std::uint32_t> mark;
        std::optional<std::uint32_t> uid;
    };

    struct Answer {
        // The kernel delivers it here.
        bool local = false;
        // Why the kernel could not be asked, or its answer could not be
        // read; empty once it answered. No route at all is an answer (the
        // kernel sends nothing there, here or elsewhere), not a failure.
        std::string failure;
    };

    // The flow's addresses are taken as they are: an IPv6 address that
    // carries an IPv4 one is the caller's to unwrap, and the source, when
    // given, is of the destination's family. A kernel silent for about a
    // second is a failure, never a wait without end.
    static Answer routeOf(const Flow& flow);

    // The request routeOf sends for `flow`; empty for a destination that is
    // no network address.
    static std::vector<unsigned char> requestFor(const Flow& flow, std::uint32_t sequence);
};

}  // namespace velto
