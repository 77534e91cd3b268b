#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velto {

// The other end of a TCP connection on this computer, as the kernel's socket
// table has it: who made the socket (uid), which socket it is (inode) and the
// control group of the process that made it.
struct LocalPeerSocket {
    uid_t uid = 0;
    std::uint64_t inode = 0;
    std::uint64_t cgroup = 0;
};

// Who is on the other end of a connection from this computer. An address
// says nothing here: 127.0.0.1 is every process of every account.
struct LocalParty {
    enum class Kind {
        // The host's own account, outside any teammate sandbox.
        owner,
        // A process in the sandbox of one teammate.
        teammate,
        // A process of another account of this computer.
        otherUser,
        // A peer whose socket is gone, or that could not be told apart
        // from a sandbox's in time or at all: never the owner, and
        // admitted by nothing.
        unknown,
    };
    Kind kind = Kind::unknown;
    // The teammate, for `teammate`.
    std::string teammate{};
    // The account that made the peer's socket.
    uid_t uid = 0;

    bool operator==(const LocalParty&) const = default;
};

// Tells apart who is on the other end of an accepted connection when that
// end is on this computer. Safe from any thread.
struct ILocalPeers {
    virtual ~ILocalPeers() = default;

    struct Peer {
        // None when the peer's socket was not there any more.
        std::optional<LocalPeerSocket> socket;
    };
    // None when the peer of the connected socket `fd` is not on this
    // computer (not a loopback address, not one of the host's own, and no
    // socket of this computer's network holds the other end).
    virtual std::optional<Peer> find(int fd) = 0;
    using Deadline = std::chrono::steady_clock::time_point;
    // Who made and holds a peer socket that find gave; `unknown` when that
    // is not certain by `deadline`.
    virtual LocalParty partyOf(const LocalPeerSocket& socket, Deadline deadline) = 0;
    LocalParty partyOf(const LocalPeerSocket& socket) { return partyOf(socket, Deadline::max()); }
};

}  // namespace velto
