#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "MacAmbervaleKit/ssh/forward/AmbervaleDirectTCPIPDelegate.hpp"
#include "MacAmbervaleKit/ssh/forward/AmbervaleRemotePortForwardDelegate.hpp"
#include "platform/UniqueFd.hpp"

struct ssh_session_struct;
struct ssh_message_struct;

namespace velto {

class SSHForwardChannel;
class TCPChannelRelay;

// The port forwarding of one SSH connection, run by that connection's loop:
// direct-tcpip channels (ssh -L/-D/-W), the connection's own remote-forward
// listeners (ssh -R) and the forwarded-tcpip channels opened for what they
// accept, each relayed by a TCPChannelRelay.
//
// libssh may call back into this object from inside any libssh call,
// including those it makes itself; new work therefore only ever lands in
// lists that are adopted at the next pump, and nothing is freed while a
// pump walks its lists.
class SSHPortForwarding {
public:
    struct Services {
        std::shared_ptr<AmbervaleDirectTCPIPDelegate> directTCPIP;
        std::shared_ptr<AmbervaleRemotePortForwardDelegate> remoteForward;
        // Where a teammate's direct-tcpip connections are noted as the
        // teammate's: made by the host, they would otherwise pass for the
        // owner's own on the host's ports (or any port of this computer).
        std::shared_ptr<PeerProofs> proofs;
        std::shared_ptr<ITeamIsolation> isolation;
    };

    // Accepted connections taken from one listener per pump, so a flood on one
    // port cannot starve the rest of the connection.
    static constexpr int kAcceptsPerPump = 16;

    SSHPortForwarding(ssh_session_struct* session, Services services);
    // Closes every forwarded connection and listener of this connection.
    ~SSHPortForwarding();
    SSHPortForwarding(const SSHPortForwarding&) = delete;
    SSHPortForwarding& operator=(const SSHPortForwarding&) = delete;

    // For the connection's message callback, once the client is logged in as
    // user: answers true when the message was a forwarding request and has
    // been answered, false when libssh is to refuse it.
    bool handleMessage(ssh_message_struct* message, const std::optional<std::string>& user);

    void appendPollDescriptors(std::vector<pollfd>& fds);
    void handleEvents(const std::vector<pollfd>& fds);
    void pump();

    std::size_t openForwardCount() const noexcept { return pairs_.size() + newPairs_.size(); }

private:
    struct Pair;
    struct PendingOpen;

    bool openDirectTCPIP(ssh_message_struct* message, const std::optional<std::string>& user);
    bool startRemoteForward(ssh_message_struct* message);
    bool cancelRemoteForward(ssh_message_struct* message);
    void acceptOnListeners();
    void acceptOn(const AmbervaleRemotePortForwardDelegate::Listener& listener);
    void advancePendingOpens();
    void adoptNewPairs();
    void retireFinishedPairs();

    ssh_session_struct* session_;
    Services services_;
    AmbervaleRemotePortForwardDelegate::OwnerID owner_;

    std::vector<std::unique_ptr<Pair>> pairs_;
    std::vector<std::unique_ptr<Pair>> newPairs_;
    std::vector<std::unique_ptr<PendingOpen>> pendingOpens_;

    // This connection's listeners, read again from the delegate only after
    // this connection changed them (no other connection can).
    std::vector<AmbervaleRemotePortForwardDelegate::Listener> listeners_;
    bool listenersChanged_ = false;
    // Listener descriptors in the last poll, and which of them were ready.
    std::vector<AmbervaleRemotePortForwardDelegate::Listener> polledListeners_;
    std::size_t listenerPollStart_ = 0;
    std::vector<bool> listenerReady_;

    // Client events can arrive inside libssh calls made anywhere in the
    // connection, after this object's pump: the loop is then woken through
    // wakeFd_ instead of sleeping on work that waits for no descriptor.
    std::uint64_t activity_ = 0;
    std::uint64_t activityAtPump_ = 0;
    UniqueFd wakeFd_;
    std::size_t wakePollIndex_ = static_cast<std::size_t>(-1);
};

}  // namespace velto
