#include "protocol/cloud/VeltoCloudClient.hpp"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "protocol/cloud/CloudCredentialKeys.hpp"
#include "protocol/cloud/CloudTokenExpiry.hpp"
#include "protocol/wire/UUIDString.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

std::shared_ptr<VeltoCloudClient> VeltoCloudClient::make(Options options) {
    if (!options.postToMainActor) throw std::invalid_argument("the cloud client needs a main-actor poster");
    return std::shared_ptr<VeltoCloudClient>(new VeltoCloudClient(std::move(options)));
}

VeltoCloudClient::VeltoCloudClient(Options options)
    : options_(std::move(options)),
      platformUUID_(UnicodeText::lowercased(UnicodeText::trimmed(options_.platformUUID))),
      http_(HTTPClient::Options{options_.caFile}) {
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

VeltoCloudClient::~VeltoCloudClient() = default;

boost::asio::thread_pool& VeltoCloudClient::workers() {
    // A few threads are enough: a request waiting for a refresh or a 401
    // repeat is suspended, not holding a thread.
    static boost::asio::thread_pool pool(4);
    return pool;
}

void VeltoCloudClient::setTokenStore(std::shared_ptr<ICloudTokenStore> store) {
    std::lock_guard lock(lock_);
    tokenStore_ = std::move(store);
}

std::shared_ptr<ICloudTokenStore> VeltoCloudClient::tokenStore() const {
    std::lock_guard lock(lock_);
    return tokenStore_;
}

void VeltoCloudClient::setOnAuthChange(std::function<void(bool)> callback) {
    std::lock_guard lock(lock_);
    onAuthChange_ = std::move(callback);
}

void VeltoCloudClient::setOnSessionExpired(std::function<void()> callback) {
    std::lock_guard lock(lock_);
    onSessionExpired_ = std::move(callback);
}

std::string VeltoCloudClient::baseURL() const {
    return baseURLFrom(options_.readBaseURL ? options_.readBaseURL() : std::nullopt);
}

std::string VeltoCloudClient::baseURLFrom(const std::optional<std::string>& stored) {
    if (stored && !stored->empty()) {
        if (auto accepted = normalizedBaseURL(*stored)) return *accepted;
    }
    return defaultBaseURL;
}

std::string VeltoCloudClient::checkedBaseURL() const {
    std::optional<std::string> stored = options_.readBaseURL ? options_.readBaseURL() : std::nullopt;
    {
        std::lock_guard lock(checkedBaseLock_);
        if (checkedBase_ && checkedBase_->first == stored) return checkedBase_->second;
    }
    std::string base = baseURLFrom(stored);
    requireSecureBaseURL(base);
    std::lock_guard lock(checkedBaseLock_);
    checkedBase_.emplace(std::move(stored), base);
    return base;
}

void VeltoCloudClient::setBaseURL(const std::string& text) {
    if (auto accepted = normalizedBaseURL(text); accepted && options_.writeBaseURL) options_.writeBaseURL(*accepted);
}

std::optional<std::string> VeltoCloudClient::storedValue(const char* key) const {
    auto store = tokenStore();
    if (!store) return std::nullopt;
    return store->cloudToken(key);
}

bool VeltoCloudClient::isSignedIn() const { return storedValue(CloudCredentialKeys::accessToken).has_value(); }

std::optional<std::string> VeltoCloudClient::accessToken() const { return storedValue(CloudCredentialKeys::accessToken); }

std::optional<std::string> VeltoCloudClient::refreshToken() const {
    return storedValue(CloudCredentialKeys::refreshToken);
}

std::optional<Date> VeltoCloudClient::accessTokenExpiry() const {
    const auto text = storedValue(CloudCredentialKeys::accessTokenExpiresAt);
    if (!text) return std::nullopt;
    const auto expiry = CloudTokenExpiry::parse(*text);
    if (!expiry) return std::nullopt;
    return expiry->date();
}

std::optional<std::string> VeltoCloudClient::email() const { return storedValue(CloudCredentialKeys::email); }

std::optional<std::string> VeltoCloudClient::lastEmail() const {
    if (auto last = storedValue(CloudCredentialKeys::lastEmail)) return last;
    return email();
}

std::string VeltoCloudClient::machineID() const {
    auto store = tokenStore();
    auto remember = [&](const std::string& id) {
        if (!store) return;
        try {
            store->setCloudToken(CloudCredentialKeys::machineId, id);
        } catch (const std::exception&) {
            // The id is still right for this call; the next one tries again.
        }
    };
    if (!platformUUID_.empty()) {
        const std::string derived = deriveMachineID(platformUUID_);
        if (store && store->cloudToken(CloudCredentialKeys::machineId) != derived) remember(derived);
        return derived;
    }
    if (store) {
        if (auto stored = store->cloudToken(CloudCredentialKeys::machineId); stored && !stored->empty()) return *stored;
    }
    const std::string fresh = UnicodeText::lowercased(randomUUIDString());
    remember(fresh);
    return fresh;
}

void VeltoCloudClient::saveSession(const CloudTokens& tokens, const std::string& email) {
    auto store = tokenStore();
    if (!store) throw CloudAPIError::notSignedIn();
    store->setCloudToken(CloudCredentialKeys::accessToken, tokens.accessToken);
    store->setCloudToken(CloudCredentialKeys::refreshToken, tokens.refreshToken);
    const auto expiry = CloudTokenExpiry::after(options_.now(), tokens.expiresIn);
    try {
        store->setCloudToken(CloudCredentialKeys::accessTokenExpiresAt, expiry.text());
    } catch (const std::exception&) {
        // Without an expiry the next request simply does not refresh early;
        // a 401 still leads to a refresh.
    }
    if (!email.empty()) {
        store->setCloudToken(CloudCredentialKeys::email, email);
        store->setCloudToken(CloudCredentialKeys::lastEmail, email);
    }
    notifyAuthChange(true);
}

void VeltoCloudClient::signOut(bool clearLastEmail) {
    std::vector<const char*> keys{CloudCredentialKeys::accessToken, CloudCredentialKeys::refreshToken,
                                  CloudCredentialKeys::accessTokenExpiresAt, CloudCredentialKeys::email,
                                  CloudCredentialKeys::appleUserID};
    if (clearLastEmail) keys.push_back(CloudCredentialKeys::lastEmail);
    std::string stayed;
    if (auto store = tokenStore()) {
        for (const char* key : keys) {
            try {
                store->removeCloudToken(key);
            } catch (const std::exception& error) {
                stayed += (stayed.empty() ? "" : " ") + std::string(error.what());
            }
        }
    }
    notifyAuthChange(isSignedIn());
    if (!stayed.empty()) throw Error("CloudSession", EIO, stayed);
}

void VeltoCloudClient::postToMainActor(std::function<void()> work) const { options_.postToMainActor(std::move(work)); }

void VeltoCloudClient::notifyAuthChange(bool signedIn) {
    std::function<void(bool)> callback;
    {
        std::lock_guard lock(lock_);
        callback = onAuthChange_;
    }
    postToMainActor([callback = std::move(callback), signedIn] {
        if (callback) callback(signedIn);
    });
}

void VeltoCloudClient::notifySessionExpired() {
    std::function<void()> callback;
    {
        std::lock_guard lock(lock_);
        callback = onSessionExpired_;
    }
    postToMainActor([callback = std::move(callback)] {
        if (callback) callback();
    });
}

}  // namespace velto
