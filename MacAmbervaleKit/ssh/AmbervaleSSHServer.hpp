#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/ssh/auth/Ed25519HostKey.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"

namespace velto {

// The host's SSH endpoint. The runtime makes one at launch and keeps it for
// the life of the process, starts it when accepting begins and stops it when
// accepting ends. It owns the host key and the pairing PIN of the whole host.
//
// An Asio acceptor on a thread of its own per start hands each accepted
// socket to libssh; every connection then runs on its own thread (see
// SSHConnection). Stopping closes the listener only: sessions already open
// go on until their clients leave, and end when the server is destroyed.
class AmbervaleSSHServer {
public:
    // What a client that has not logged in yet may hold. Beyond the counts a
    // new connection is closed at accept; one not logged in within the grace
    // time is closed.
    struct ConnectionLimits {
        std::chrono::steady_clock::duration loginGrace = std::chrono::seconds(60);
        std::size_t maxUnauthenticated = 64;
        std::size_t maxUnauthenticatedPerAddress = 8;
    };

    // Loads or creates the host key; the PIN is the given one or a random one.
    AmbervaleSSHServer(std::filesystem::path projectsRoot, int port, std::optional<std::string> pin = std::nullopt,
                       std::shared_ptr<ITeamIsolation> isolation = nullptr);
    ~AmbervaleSSHServer();
    AmbervaleSSHServer(const AmbervaleSSHServer&) = delete;
    AmbervaleSSHServer& operator=(const AmbervaleSSHServer&) = delete;

    // Binds and starts serving. Throws an Error of domain "AmbervaleSSH" whose
    // message is bindFailureText when the port is outside 0...65535 (0: one
    // the system picks) or cannot be bound; lastError then holds the same text.
    void start();
    // Closes the listener. Without a running listener it does nothing.
    void stop();

    bool isRunning() const;
    std::optional<std::string> lastError() const;

    int listenPort() const;
    void setListenPort(int port);
    // The address to listen on, "0.0.0.0" unless set.
    std::string listenHost() const;
    void setListenHost(std::string host);
    // The port actually bound by the running listener (differs from
    // listenPort when that is 0); 0 while not running.
    int boundPort() const;

    std::filesystem::path projectsRoot() const;
    // Reaches the exec handler at the next start.
    void setProjectsRoot(std::filesystem::path root);

    // The pairing PIN that logs in as password.
    std::string password() const;
    void setPassword(std::string pin);
    void rotatePIN();
    // Constant-time comparison with the current PIN; false when it is empty.
    bool verifyPIN(const std::string& candidate) const;

    // Applies to connections accepted from now on.
    void setConnectionLimits(ConnectionLimits limits);
    // Where wrong PINs are counted; the host's shared limiter unless set.
    // Reaches connections from the next start.
    void setPinAttemptLimiter(std::shared_ptr<PinAttemptLimiter> limiter);
    // Where logins prove their peer, which also tells a local client's
    // party; the host's shared record unless set. From the next start.
    void setPeerProofs(std::shared_ptr<PeerProofs> proofs);
    // The shell commands, piped scripts and shells run in; the account's
    // login shell unless set (tests pin one). From the next start.
    void setLoginShell(std::string program);

    // Called on a connection's thread after every successful login, with a
    // number that names the login among this server's.
    void setOnAuthSuccess(std::function<void(std::uint64_t login)> callback);
    // Called on the connection's thread once the connection that carried a
    // login has ended, with that login's number.
    void setOnLoginEnded(std::function<void(std::uint64_t login)> callback);
    // Called on the listener's thread when the listener closes while running.
    void setOnUnexpectedClose(std::function<void()> callback);

    const Ed25519HostKey& hostKey() const;

    static std::string randomPIN();
    static std::optional<std::string> normalizedPIN(std::string_view chosen);
    static std::string bindFailureText(int port, const std::string& description);
    // "ssh_authorized_keys" in the application folder, which is created first.
    static std::filesystem::path authorizedKeysURL();
    // Reads "host_ed25519" from the application folder, or creates it.
    static Ed25519HostKey loadOrCreateHostKey();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velto
