#include "MacAmbervaleKit/core/PeerProofs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstring>

#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "platform/LinuxLocalPeers.hpp"

namespace velto {
namespace {

// The port of a peer on 127.0.0.1 (also as an IPv4-mapped IPv6 address);
// none for any other peer.
std::optional<std::uint16_t> loopbackPort(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        if (ntohl(v4.sin_addr.s_addr) != INADDR_LOOPBACK) return std::nullopt;
        return ntohs(v4.sin_port);
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        static const std::uint8_t mappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        if (std::memcmp(v6.sin6_addr.s6_addr, mappedLoopback, sizeof mappedLoopback) != 0) return std::nullopt;
        return ntohs(v6.sin6_port);
    }
    return std::nullopt;
}

// A scope narrower than the other: a teammate's over the owner's, a plain
// teammate's over an admin's.
// A local peer nobody can vouch for shares its key with no other peer, so
// no proof, its own or another's, admits anything of it.
std::string uniqueUnknownPeer() {
    static std::atomic<std::uint64_t> next{1};
    return std::string(PeerProofs::kUnknownPeer) + ":" + std::to_string(next++);
}

// One thread tells every port's new peers, in the order they came: a walk
// that the deadline cuts short leaves the ones queued behind it past theirs,
// and they are told unknown at once instead of each walking again.
boost::asio::thread_pool& judges() {
    static boost::asio::thread_pool pool(1);
    return pool;
}

bool isNarrower(const PeerProofs::Scope& candidate, const PeerProofs::Scope& held) {
    if (!candidate.teammate) return false;
    if (!held.teammate) return true;
    return held.teammate->isAdmin() && !candidate.teammate->isAdmin();
}

}  // namespace

PeerProofs::PeerProofs(const Clock& clock, Clock::Duration lingering, std::shared_ptr<ILocalPeers> localPeers)
    : clock_(clock),
      lingering_(lingering),
      localPeers_(localPeers ? std::move(localPeers) : LinuxLocalPeers::shared()) {}

std::shared_ptr<PeerProofs> PeerProofs::shared() {
    static const auto instance = std::make_shared<PeerProofs>(SystemClock::shared());
    return instance;
}

void PeerProofs::setLingering(Clock::Duration lingering) {
    std::lock_guard guard(lock_);
    lingering_ = lingering;
}

void PeerProofs::setProofWait(Clock::Duration wait) {
    std::lock_guard guard(lock_);
    proofWait_ = wait;
}

Clock::Duration PeerProofs::proofWait() const {
    std::lock_guard guard(lock_);
    return proofWait_;
}

PeerProofs::Holder PeerProofs::newHolder() {
    std::lock_guard guard(lock_);
    return nextHolder_++;
}

void PeerProofs::prove(Holder holder, const std::string& peer, Scope scope) {
    std::lock_guard guard(lock_);
    forgetExpired(clock_.now());
    proofs_.insert_or_assign(holder, Proof{peer, std::move(scope), std::nullopt});
}

void PeerProofs::release(Holder holder) {
    std::lock_guard guard(lock_);
    auto found = proofs_.find(holder);
    if (found == proofs_.end() || found->second.closedAt) return;
    found->second.closedAt = clock_.now();
}

std::optional<PeerProofs::Scope> PeerProofs::admission(const std::string& peer) const {
    std::lock_guard guard(lock_);
    const auto now = clock_.now();
    std::optional<Scope> admitted;
    for (const auto& [holder, proof] : proofs_) {
        if (proof.peer != peer || !isLive(proof, now)) continue;
        if (!admitted || isNarrower(proof.scope, *admitted)) admitted = proof.scope;
    }
    return admitted;
}

bool PeerProofs::isLive(const Proof& proof, Clock::TimePoint now) const {
    return !proof.closedAt || now - *proof.closedAt < lingering_;
}

void PeerProofs::forgetExpired(Clock::TimePoint now) {
    std::erase_if(proofs_, [&](const auto& entry) { return !isLive(entry.second, now); });
}

void PeerProofs::noteLocalEndpoint(std::uint16_t port, std::string peer) {
    std::lock_guard guard(lock_);
    localEndpoints_.insert_or_assign(port, std::move(peer));
}

void PeerProofs::forgetLocalEndpoint(std::uint16_t port) {
    std::lock_guard guard(lock_);
    localEndpoints_.erase(port);
}

std::shared_ptr<void> PeerProofs::noteLocalSocket(int fd, std::string peer) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return nullptr;
    const std::uint64_t inode = info.st_ino;
    {
        std::lock_guard guard(lock_);
        localSockets_.insert_or_assign(inode, std::move(peer));
    }
    const std::weak_ptr<PeerProofs> weak = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weak, inode](void*) {
        if (auto proofs = weak.lock()) {
            std::lock_guard guard(proofs->lock_);
            proofs->localSockets_.erase(inode);
        }
    });
}

std::string PeerProofs::peerOf(int fd) const { return peerOf(fd, std::chrono::steady_clock::now() + kJudgingTime); }

boost::asio::awaitable<std::string> PeerProofs::judgePeerOf(int fd) const {
    const auto deadline = std::chrono::steady_clock::now() + kJudgingTime;
    auto judged = BlockingWork::runOn(judges().get_executor(), [this, fd, deadline] { return peerOf(fd, deadline); });
    co_return co_await std::move(judged);
}

void PeerProofs::judgePeerOf(int fd, std::function<void(std::string)> done) const {
    const auto deadline = std::chrono::steady_clock::now() + kJudgingTime;
    boost::asio::post(judges(), [this, fd, deadline, done = std::move(done)] { done(peerOf(fd, deadline)); });
}

std::string PeerProofs::limitKey(const std::string& peer) {
    const std::string unknown = std::string(kUnknownPeer) + ":";
    return peer.starts_with(unknown) ? std::string(kUnknownPeer) : peer;
}

std::string PeerProofs::peerOf(int fd, ILocalPeers::Deadline deadline) const {
    if (const auto port = loopbackPort(fd)) {
        std::lock_guard guard(lock_);
        if (auto found = localEndpoints_.find(*port); found != localEndpoints_.end()) return found->second;
    }
    const auto local = localPeers_->find(fd);
    if (!local) return PinAttemptLimiter::sourceKeyOfPeer(fd);
    if (!local->socket) return uniqueUnknownPeer();
    {
        std::lock_guard guard(lock_);
        if (auto found = localSockets_.find(local->socket->inode); found != localSockets_.end()) return found->second;
    }
    const auto party = localPeers_->partyOf(*local->socket, deadline);
    return party.kind == LocalParty::Kind::unknown ? uniqueUnknownPeer() : localPeer(party);
}

std::string PeerProofs::localPeer(const LocalParty& party) {
    switch (party.kind) {
        case LocalParty::Kind::owner:
            return kOwnerPeer;
        case LocalParty::Kind::teammate:
            return teammatePeer(party.teammate);
        case LocalParty::Kind::otherUser:
            return "local:uid:" + std::to_string(party.uid);
        case LocalParty::Kind::unknown:
            break;
    }
    return uniqueUnknownPeer();
}

std::string PeerProofs::teammatePeer(const std::string& teammate) { return "local:teammate:" + teammate; }

std::size_t PeerProofs::proofCount() const {
    std::lock_guard guard(lock_);
    return proofs_.size();
}

}  // namespace velto
