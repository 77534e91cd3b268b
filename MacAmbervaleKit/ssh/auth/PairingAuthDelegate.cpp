#include "MacAmbervaleKit/ssh/auth/PairingAuthDelegate.hpp"

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/ssh/auth/AuthorizedKeys.hpp"
#include "MacAmbervaleKit/ssh/auth/PairingPIN.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

PairingAuthDelegate::PairingAuthDelegate(std::string username, std::string pin, std::filesystem::path authorizedKeysFile,
                                         std::shared_ptr<ITeamIsolation> isolation)
    : username_(std::move(username)),
      authorizedKeysFile_(std::move(authorizedKeysFile)),
      isolation_(std::move(isolation)),
      password_(std::move(pin)) {
    reloadAuthorizedKeys();
}

bool PairingAuthDelegate::authenticate(const std::string& user, const Request& request, const std::string& source) {
    // The probe precedes every login, the good ones included: a line for it
    // would read as a failure before each successful login.
    if (std::holds_alternative<NoneRequest>(request)) return false;
    reloadAuthorizedKeys();
    if (!userNameAllowed(user)) {
        logFailure(source, "reject",
                   "SSH auth reject user='" + LogLineText::clientText(user) +
                       "' isolation=" + flagText(isolation_->isArmed()));
        return false;
    }
    return std::visit(Overloaded{
                          [&](const PasswordRequest& password) { return authenticatePassword(user, password); },
                          [&](const PublicKeyRequest& key) { return authenticatePublicKey(user, key, source); },
                          [](const NoneRequest&) { return false; },
                          [&](const OtherRequest&) {
                              logFailure(source, "unsupported",
                                         "SSH auth FAIL user=" + LogLineText::clientText(user) + " unsupported method");
                              return false;
                          },
                      },
                      request);
}

void PairingAuthDelegate::logFailure(const std::string& source, const std::string& kind, const std::string& message) {
    failureLog()->logLine(source + " " + kind, SystemClock::shared().now(), message, "auth");
}

// Every guess checked is written, however full the log's share for clients
// without proof: the PIN limiter lets only a few guesses of an address, and
// a few a second host-wide, be checked at all.
void PairingAuthDelegate::logWrongPIN(const std::string& message) {
    failureLog()->logLineAlways(message, "auth");
}

std::shared_ptr<LogThrottle> PairingAuthDelegate::failureLog() const {
    std::lock_guard lock(pinLock_);
    return failureLog_;
}

void PairingAuthDelegate::setFailureLog(std::shared_ptr<LogThrottle> log) {
    std::lock_guard lock(pinLock_);
    failureLog_ = std::move(log);
}

bool PairingAuthDelegate::userNameAllowed(const std::string& user) {
    if (isolation_->isArmed()) return isolation_->teamUserID(user).has_value();
    return user == username_;
}

bool PairingAuthDelegate::authenticatePassword(const std::string& user, const PasswordRequest& request) {
    const std::string pin = password();
    const auto offered = UnicodeText::characterCount(request.password);
    if (PairingPIN::matches(pin, request.password)) {
        logAuth("SSH auth OK user=" + LogLineText::clientText(user) +
                " via=password pinLen=" + std::to_string(offered));
        return true;
    }
    logWrongPIN("SSH auth FAIL user=" + LogLineText::clientText(user) +
                " via=password offeredPinLen=" + std::to_string(offered) +
                " expectedPinLen=" + std::to_string(UnicodeText::characterCount(pin)));
    return false;
}

bool PairingAuthDelegate::authenticatePublicKey(const std::string& user, const PublicKeyRequest& request,
                                                const std::string& source) {
    std::vector<SSHPublicKey> keys;
    {
        std::lock_guard lock(keysLock_);
        keys = authorizedKeys_;
    }
    for (const auto& key : keys) {
        if (!key.matches(request.key)) continue;
        if (request.signatureVerified) logAuth("SSH auth OK user=" + LogLineText::clientText(user) + " via=publicKey");
        return true;
    }
    logFailure(source, "publicKey",
               "SSH auth FAIL user=" + LogLineText::clientText(user) + " via=publicKey (no match among " +
                   std::to_string(keys.size()) + " keys)");
    return false;
}

void PairingAuthDelegate::reloadAuthorizedKeys() {
    auto keys = AuthorizedKeys::read(authorizedKeysFile_);
    const std::size_t count = keys ? keys->size() : 0;
    bool changed = false;
    {
        std::lock_guard lock(keysLock_);
        // Every login attempt reloads, so logging each load would let anyone
        // who can reach the port fill the log with this one line.
        changed = keys && keys != lastLoadedKeys_;
        lastLoadedKeys_ = keys;
        authorizedKeys_ = keys ? std::move(*keys) : std::vector<SSHPublicKey>{};
    }
    if (changed) logAuth("SSH authorized_keys loaded count=" + std::to_string(count));
}

std::size_t PairingAuthDelegate::authorizedKeyCount() const {
    std::lock_guard lock(keysLock_);
    return authorizedKeys_.size();
}

std::string PairingAuthDelegate::password() const {
    std::lock_guard lock(pinLock_);
    return password_;
}

void PairingAuthDelegate::setPassword(std::string pin) {
    std::lock_guard lock(pinLock_);
    password_ = std::move(pin);
}

bool PairingAuthDelegate::verifyPIN(const std::string& candidate) const { return PairingPIN::matches(password(), candidate); }

}  // namespace velto
