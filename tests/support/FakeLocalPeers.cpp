#include "support/FakeLocalPeers.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace velto {
namespace {

std::optional<std::string> peerAddressOf(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char host[NI_MAXHOST] = {};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
            0) {
        return std::nullopt;
    }
    std::string address(host);
    if (address.starts_with("::ffff:")) address.erase(0, 7);
    return address;
}

}  // namespace

void FakeLocalPeers::setParty(const std::string& address, LocalParty party) {
    std::lock_guard guard(lock_);
    parties_.emplace_back(address, std::move(party));
}

void FakeLocalPeers::setGone(const std::string& address) {
    std::lock_guard guard(lock_);
    parties_.emplace_back(address, std::nullopt);
}

std::optional<ILocalPeers::Peer> FakeLocalPeers::find(int fd) {
    const auto address = peerAddressOf(fd);
    if (!address) return std::nullopt;
    std::lock_guard guard(lock_);
    // The latest word on an address counts.
    const auto found = std::find_if(parties_.rbegin(), parties_.rend(),
                                    [&](const auto& entry) { return entry.first == *address; });
    if (found == parties_.rend()) return std::nullopt;
    if (!found->second) return Peer{std::nullopt};
    const auto index = static_cast<std::uint64_t>(std::distance(found, parties_.rend()));
    return Peer{LocalPeerSocket{found->second->uid, index, 0}};
}

LocalParty FakeLocalPeers::partyOf(const LocalPeerSocket& socket, Deadline) {
    std::lock_guard guard(lock_);
    if (socket.inode == 0 || socket.inode > parties_.size() || !parties_[socket.inode - 1].second) return {};
    return *parties_[socket.inode - 1].second;
}

}  // namespace velto
