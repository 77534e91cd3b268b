#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "platform/ILocalPeers.hpp"

namespace velto {

// The one record of which peers proved themselves: an agent-port connection
// that passed the pairing PIN or a ticket, or an SSH login. The media and
// input ports serve a peer only while it holds a proof here: while the
// connection that proved it is open, and for `lingering` after it closed.
//
// A peer on another computer is the key PinAttemptLimiter gives its address.
// A peer on this computer is its party, as the kernel proves it
// (ILocalPeers), never its address, which every local process shares: the
// owner's own processes ("local:owner"), one teammate's sandbox
// ("local:teammate:<id>"), or one other account ("local:uid:<n>"). A local
// peer that cannot be told apart from a sandbox's, or whose socket is gone,
// is a peer of its own that no proof admits; limits count all such peers as
// one ("local:unknown"). The loopback connections the
// host opens itself are the peers it noted: the relay tunnel's streams share
// the peer "relay", the media HTTP bridge's viewers are the peer "bridge"
// (admitted by the bridge's origin rules, never by a proof), and a
// connection the host opens for a teammate (its SSH forward to this
// computer) is that teammate's.
//
// A teammate's proof carries the teammate, so what its peer may watch is what
// that teammate may see. Where an owner's and a teammate's proofs share one
// peer (one address behind a router), the narrower one decides.
//
// Safe from any thread: SSH logins are recorded on their connection's thread.
class PeerProofs : public std::enable_shared_from_this<PeerProofs> {
public:
    // Who proved: the owner (no teammate), or a teammate of the team.
    struct Teammate {
        std::string subject;
        std::optional<std::string> orgRole;
        bool isAdmin() const { return orgRole == "owner" || orgRole == "admin"; }
    };
    struct Scope {
        std::optional<Teammate> teammate;
        // The owner's desktop (windows, displays): the owner and the team's
        // owners and admins; a teammate otherwise sees simulators only.
        bool mayWatchDesktop() const { return !teammate || teammate->isAdmin(); }
    };
    // A connection that may prove its peer; handed out by newHolder.
    using Holder = std::uint64_t;

    static constexpr Clock::Duration kLingering = std::chrono::seconds(60);
    // How long the media port holds a viewer whose peer has no proof yet
    // before refusing it: its client may be signing in on the agent port.
    static constexpr Clock::Duration kProofWait = std::chrono::seconds(10);
    static constexpr const char* kRelayPeer = "relay";
    static constexpr const char* kBridgePeer = "bridge";
    static constexpr const char* kOwnerPeer = "local:owner";
    static constexpr const char* kUnknownPeer = PinAttemptLimiter::kUnknownLocalSource;
    // How long telling a new local peer's party may take: where sandboxes
    // run without control groups it walks the account's processes, which a
    // sandbox can make take seconds. A peer not told by then is unknown.
    static constexpr std::chrono::milliseconds kJudgingTime{100};

    explicit PeerProofs(const Clock& clock, Clock::Duration lingering = kLingering,
                        std::shared_ptr<ILocalPeers> localPeers = nullptr);

    // The record the host's ports share (system clock); the runtime may set
    // the lingering time and the wait before the ports start.
    static std::shared_ptr<PeerProofs> shared();
    void setLingering(Clock::Duration lingering);
    void setProofWait(Clock::Duration wait);
    Clock::Duration proofWait() const;

    Holder newHolder();
    // The holder's connection from `peer` proved itself; a later proof of the
    // same holder replaces its scope.
    void prove(Holder holder, const std::string& peer, Scope scope);
    // The holder's connection closed: its proof lingers, then is gone. A
    // holder that never proved anything is ignored.
    void release(Holder holder);

    // What `peer` may do now, or none when it holds no proof.
    std::optional<Scope> admission(const std::string& peer) const;
    bool holds(const std::string& peer) const { return admission(peer).has_value(); }

    // Loopback connections the host makes itself, by their local port on
    // 127.0.0.1: noted before they connect and forgotten before they close,
    // so no other program can hold that port meanwhile.
    void noteLocalEndpoint(std::uint16_t port, std::string peer);
    void forgetLocalEndpoint(std::uint16_t port);
    // A socket the host opens for `peer`, noted by its identity before it
    // connects, wherever it connects to; forgotten when the answer goes (a
    // record not made with std::make_shared keeps it).
    std::shared_ptr<void> noteLocalSocket(int fd, std::string peer);
    // The peer of a connected socket, as above, told by `deadline` (by
    // kJudgingTime from now without one).
    std::string peerOf(int fd) const;
    std::string peerOf(int fd, ILocalPeers::Deadline deadline) const;
    // The same on the thread that tells peers, so that the caller's event
    // loop serves its open connections meanwhile; `fd` stays open until it
    // resumes. Within kJudgingTime of the call, however many wait.
    boost::asio::awaitable<std::string> judgePeerOf(int fd) const;
    // The same for callers without coroutines: `done` runs on that thread.
    void judgePeerOf(int fd, std::function<void(std::string)> done) const;

    // What limits (PIN pauses, connection slots) count a peer under: the
    // peer itself, and one key for every local peer that is unknown, so
    // that a party whose peers cannot be told gets no more than one share.
    static std::string limitKey(const std::string& peer);

    // The peer of a local party.
    static std::string localPeer(const LocalParty& party);
    static std::string teammatePeer(const std::string& teammate);

    std::size_t proofCount() const;

private:
    struct Proof {
        std::string peer;
        Scope scope;
        std::optional<Clock::TimePoint> closedAt;
    };

    bool isLive(const Proof& proof, Clock::TimePoint now) const;
    void forgetExpired(Clock::TimePoint now);

    const Clock& clock_;
    mutable std::mutex lock_;
    Clock::Duration lingering_;
    Clock::Duration proofWait_ = kProofWait;
    Holder nextHolder_ = 1;
    std::map<Holder, Proof> proofs_;
    std::map<std::uint16_t, std::string> localEndpoints_;
    std::map<std::uint64_t, std::string> localSockets_;
    std::shared_ptr<ILocalPeers> localPeers_;
};

}  // namespace velto
