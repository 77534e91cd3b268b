#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MacAmbervaleKit/core/LogThrottle.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "MacAmbervaleKit/ssh/auth/SSHPublicKey.hpp"

namespace velto {

// Decides every login attempt of the SSH server: the user-name rule, the
// pairing PIN as password, or a public key listed in "ssh_authorized_keys".
// The keys file is read again at every attempt, so an edit takes effect at
// the next login; the load is logged only when the keys differ from the last
// load that was logged (or the file was unreadable in between). Lines about
// attempts that failed are paced per client address and kind of failure
// (wrong PINs excepted: the PIN limiter already bounds them per address, and
// every one checked is worth reading) and all of them share the log's
// host-wide budget for clients without proof. Called from every
// connection's thread.
class PairingAuthDelegate {
public:
    struct PasswordRequest {
        std::string password;
    };
    // A public key the client offers. Without a verified signature it is only
    // the client's question whether the key would do; the login happens on the
    // signed pass, after the protocol engine has checked the signature.
    struct PublicKeyRequest {
        ssh_key_struct* key = nullptr;
        bool signatureVerified = false;
    };
    // The "none" method: every client asks it first to learn which methods
    // the server takes. A question, not a login attempt: refused unlogged.
    struct NoneRequest {};
    // Any other method (keyboard-interactive, host-based): refused and logged.
    struct OtherRequest {};
    using Request = std::variant<PasswordRequest, PublicKeyRequest, NoneRequest, OtherRequest>;

    PairingAuthDelegate(std::string username, std::string pin, std::filesystem::path authorizedKeysFile,
                        std::shared_ptr<ITeamIsolation> isolation);

    // True for a successful login (or, for an unsigned key offer, for a key
    // that would be accepted); every attempt ends in true or false. `source`
    // is the client's address as PinAttemptLimiter keys it.
    bool authenticate(const std::string& user, const Request& request, const std::string& source = "unknown");

    // Where lines about failed attempts go; the default paces them and
    // takes the host-wide budget.
    void setFailureLog(std::shared_ptr<LogThrottle> log);

    void reloadAuthorizedKeys();
    std::size_t authorizedKeyCount() const;

    std::string password() const;
    void setPassword(std::string pin);
    bool verifyPIN(const std::string& candidate) const;

private:
    bool userNameAllowed(const std::string& user);
    bool authenticatePassword(const std::string& user, const PasswordRequest& request);
    bool authenticatePublicKey(const std::string& user, const PublicKeyRequest& request, const std::string& source);
    // Paced per address and kind, within the host-wide budget.
    void logFailure(const std::string& source, const std::string& kind, const std::string& message);
    // Neither paced nor held back: the PIN limiter bounds these.
    void logWrongPIN(const std::string& message);
    std::shared_ptr<LogThrottle> failureLog() const;

    const std::string username_;
    const std::filesystem::path authorizedKeysFile_;
    const std::shared_ptr<ITeamIsolation> isolation_;

    mutable std::mutex pinLock_;
    std::string password_;
    std::shared_ptr<LogThrottle> failureLog_ = std::make_shared<LogThrottle>();

    mutable std::mutex keysLock_;
    std::vector<SSHPublicKey> authorizedKeys_;
    // What the last load found, none when the file could not be read: the
    // next load is logged when it finds something else.
    std::optional<std::vector<SSHPublicKey>> lastLoadedKeys_;
};

}  // namespace velto
