#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/ILocalPeers.hpp"

namespace velto {

// Local parties by the peer's address, for tests of what is decided with
// them: a peer from an address given a party is local and that party's;
// every other peer counts as on another computer, so tests can tell parties
// apart by loopback addresses. The real tests of telling parties apart are
// LinuxLocalPeers' own.
class FakeLocalPeers final : public ILocalPeers {
public:
    // `address` as getnameinfo writes it ("127.0.0.1", "::1").
    void setParty(const std::string& address, LocalParty party);
    // Peers from `address` are local, but their socket is gone.
    void setGone(const std::string& address);

    std::optional<Peer> find(int fd) override;
    using ILocalPeers::partyOf;
    LocalParty partyOf(const LocalPeerSocket& socket, Deadline deadline) override;

private:
    mutable std::mutex lock_;
    // By address; the socket's inode is the index plus one.
    std::vector<std::pair<std::string, std::optional<LocalParty>>> parties_;
};

}  // namespace velto
