#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/LogThrottle.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "MacAmbervaleKit/ssh/EngineChannelRequest.hpp"
#include "MacAmbervaleKit/ssh/SSHLoginEvents.hpp"
#include "MacAmbervaleKit/ssh/SSHSessionOrigin.hpp"
#include "MacAmbervaleKit/ssh/auth/PairingAuthDelegate.hpp"
#include "MacAmbervaleKit/ssh/auth/TeamForwardingGate.hpp"
#include "MacAmbervaleKit/ssh/exec/ProcessExecDelegate.hpp"
#include "MacAmbervaleKit/ssh/shell/ProcessShellDelegate.hpp"
#include "MacAmbervaleKit/ssh/forward/SSHPortForwarding.hpp"
#include "MacAmbervaleKit/ssh/sftp/LocalSFTPDelegate.hpp"

struct ssh_session_struct;
struct ssh_event_struct;
struct ssh_server_callbacks_struct;

namespace velto {

// What the connections of one server start share.
struct SSHConnectionServices {
    std::shared_ptr<PairingAuthDelegate> auth;
    std::shared_ptr<ProcessExecDelegate> exec;
    std::shared_ptr<const LocalSFTPDelegate> sftp;
    // ssh -L/-D/-W and ssh -R; forwarding is refused while either is missing.
    std::shared_ptr<AmbervaleDirectTCPIPDelegate> directTCPIP = nullptr;
    std::shared_ptr<AmbervaleRemotePortForwardDelegate> remoteForward = nullptr;
    // Interactive shells; shell requests are refused while it is missing.
    std::shared_ptr<ProcessShellDelegate> shell = nullptr;
    // Team isolation: while armed, an SFTP channel of a teammate's user must
    // present that teammate's ticket itself. None serves SFTP unchecked.
    std::shared_ptr<ITeamIsolation> isolation = nullptr;
    // Counts wrong PINs per client address across connections and ports.
    std::shared_ptr<PinAttemptLimiter> pinAttempts = PinAttemptLimiter::shared();
    // Where a login proves the client's peer for the media and input ports.
    std::shared_ptr<PeerProofs> proofs = PeerProofs::shared();
    // Lines about clients that have not logged in: paced per address and
    // kind, within the log's host-wide share for such clients.
    std::shared_ptr<LogThrottle> unprovenLog = std::make_shared<LogThrottle>();
    // Told of the login and of the end of its connection.
    std::shared_ptr<SSHLoginEvents> logins = nullptr;
};

// One client connection, served on its own thread from key exchange to
// disconnect. A single poll loop holds the connection's socket and the pipes
// of its exec children; libssh only ever polls the socket itself, so its
// blocking calls, which run packet handling inside them, never re-enter the
// pipe handling.
class SSHConnection {
public:
    // Failed login attempts after which the connection is closed.
    static constexpr int kMaxAuthTries = 6;

    // Takes a session that the server's bind has already attached to the
    // accepted socket, whose peer (PeerProofs::peerOf) is `peer`.
    SSHConnection(ssh_session_struct* session, SSHConnectionServices services, std::string peer);
    ~SSHConnection();
    SSHConnection(const SSHConnection&) = delete;
    SSHConnection& operator=(const SSHConnection&) = delete;

    // Serves the client until it leaves or requestStop is called.
    void run();
    // From any thread: ends the connection soon, also during key exchange.
    void requestStop();

    // From any thread: whether a login has succeeded.
    bool isLoggedIn() const { return loggedIn_; }
    // The client's address as PIN failures are counted ("192.168.1.20",
    // "2001:db8:1:2::/64"), or "unknown".
    const std::string& source() const { return source_; }

    // A line about this client: written as is once it has logged in; before,
    // one a second per kind of line, within the share of the log that
    // clients without proof have host-wide. From the connection's thread.
    void logClientLine(const std::string& kind, const std::string& message, const char* category);

    struct SessionChannel;

private:
    friend struct SSHConnectionCallbacks;

    bool serve();
    void loop();
    void serviceShells(const std::vector<pollfd>& fds);
    void watchEngineDetail();
    bool readFromClient();
    void adoptNewChannels();
    void retireChannels();
    int pollTimeout() const;
    void shutdownEverything();
    void countAuthFailure();
    void loggedIn(const std::string& name);

    ssh_session_struct* session_;
    ssh_event_struct* event_ = nullptr;
    std::unique_ptr<ssh_server_callbacks_struct> serverCallbacks_;
    SSHConnectionServices services_;
    int wakeFd_ = -1;

    std::mutex socketLock_;
    bool socketClosed_ = false;
    std::atomic<bool> stopRequested_{false};

    std::string source_ = "unknown";
    // The peer a login proves, and the proof it holds until the connection ends.
    std::string peer_ = "unknown";
    // Both ends of the socket, for the sessions' SSH_CONNECTION and SSH_CLIENT.
    std::optional<SSHSessionOrigin> origin_;
    std::optional<PeerProofs::Holder> proof_;
    std::atomic<bool> loggedIn_{false};
    // The number the login events gave this connection's login.
    std::optional<std::uint64_t> login_;
    int authFailures_ = 0;
    bool disconnectRequested_ = false;
    // The client said it opens no further session (OpenSSH's notice).
    bool noMoreSessions_ = false;
    std::optional<std::string> userName_;

    // Made once the transport is up; its pairs and listeners share the loop.
    std::unique_ptr<SSHPortForwarding> forwarding_;
    // While isolation is armed, forwarding needs a ticket this connection presented.
    TeamForwardingGate forwardingGate_;

    // Whether libssh's detail lines are asked for now, and the channel type
    // the last of them named (the channel-open request being handled).
    bool engineDetail_ = false;
    std::string openingChannelType_;
    // The channel request the last detail line named: the one libssh hands
    // over next as "unknown".
    std::optional<EngineChannelRequest::Named> lastChannelRequest_;

    // Client data packets handed to shells so far; reading from the client
    // pauses at one so that the shell's echo goes out first.
    std::uint64_t shellInputs_ = 0;

    std::vector<std::unique_ptr<SessionChannel>> channels_;
    std::vector<std::unique_ptr<SessionChannel>> newChannels_;
    // Exec children whose channel is gone, watched until they are reaped.
    std::vector<std::unique_ptr<class ProcessExecContext>> orphans_;
};

}  // namespace velto
