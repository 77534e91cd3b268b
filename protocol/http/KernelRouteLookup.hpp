#pragma once

#include <sys/socket.h>

#include <string>

namespace velto {

// Asks the kernel how it would send a packet from this computer to one
// address (an rtnetlink RTM_GETROUTE of the address, as `ip route get`
// asks). Only the kernel knows every address it delivers to this computer's
// own sockets: besides the interfaces' addresses, a route of type local
// (`ip route add local 10.0.0.0/24 dev lo`) makes a whole range this
// computer without any interface holding it.
class KernelRouteLookup {
public:
    struct Answer {
        // The kernel delivers it here.
        bool local = false;
        // Why the kernel could not be asked, or its answer could not be
        // read; empty once it answered. No route at all is an answer (the
        // kernel sends nothing there, here or elsewhere), not a failure.
        std::string failure;
    };

    // `address` is IPv4 or IPv6, taken as it is: an IPv6 address that
    // carries an IPv4 one is the caller's to unwrap. A kernel silent for
    // about a second is a failure, never a wait without end.
    static Answer routeTo(const sockaddr* address);
};

}  // namespace velto
