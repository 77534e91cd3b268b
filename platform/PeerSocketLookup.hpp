#pragma once

#include <optional>

#include "platform/ILocalPeers.hpp"

namespace velto {

// Finds the other end of a connected TCP socket in this computer's socket
// table (NETLINK_SOCK_DIAG, one exact lookup by the connection's addresses
// and ports, IPv4 and IPv6, IPv4-mapped addresses as IPv4). The host asks
// from its own network namespace, which teammates' sandboxes share.
namespace PeerSocketLookup {

// None: the peer is elsewhere. A peer whose socket is not found but whose
// address is a loopback address or one of this computer's own is local and
// gone (a Peer without socket).
std::optional<ILocalPeers::Peer> find(int fd);

}  // namespace PeerSocketLookup
}  // namespace velto
