#include "MacAmbervaleKit/cloud/SignedOutCloudClient.hpp"

#include "protocol/cloud/CloudCredentialKeys.hpp"
#include "protocol/cloud/CloudAPIError.hpp"
#include "protocol/cloud/VeltoCloudClient.hpp"

namespace velto {

SignedOutCloudClient::SignedOutCloudClient(std::shared_ptr<IUserDefaults> defaults) : defaults_(std::move(defaults)) {}

void SignedOutCloudClient::setTokenStore(std::shared_ptr<ICloudTokenStore> store) {
    std::lock_guard lock(mutex_);
    tokenStore_ = std::move(store);
}

std::shared_ptr<ICloudTokenStore> SignedOutCloudClient::tokenStore() const {
    std::lock_guard lock(mutex_);
    return tokenStore_;
}

void SignedOutCloudClient::setOnAuthChange(std::function<void(bool)> callback) {
    std::lock_guard lock(mutex_);
    onAuthChange_ = std::move(callback);
}

void SignedOutCloudClient::setOnSessionExpired(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onSessionExpired_ = std::move(callback);
}

std::string SignedOutCloudClient::baseURL() const {
    if (auto stored = defaults_->string(baseURLKey)) {
        if (auto accepted = VeltoCloudClient::normalizedBaseURL(*stored)) return *accepted;
    }
    return VeltoCloudClient::defaultBaseURL;
}

void SignedOutCloudClient::setBaseURL(const std::string& text) {
    if (auto accepted = VeltoCloudClient::normalizedBaseURL(text)) defaults_->setString(baseURLKey, *accepted);
}

std::optional<std::string> SignedOutCloudClient::token(const char* key) const {
    auto store = tokenStore();
    if (!store) return std::nullopt;
    auto value = store->cloudToken(key);
    if (value && value->empty()) return std::nullopt;
    return value;
}

bool SignedOutCloudClient::isSignedIn() const { return token(CloudCredentialKeys::accessToken).has_value(); }

std::optional<std::string> SignedOutCloudClient::email() const { return token(CloudCredentialKeys::email); }

std::optional<std::string> SignedOutCloudClient::lastEmail() const {
    if (auto last = token(CloudCredentialKeys::lastEmail)) return last;
    return email();
}

boost::asio::awaitable<CloudUser> SignedOutCloudClient::fetchMe() {
    throw CloudAPIError::notSignedIn();
    co_return CloudUser{};
}

boost::asio::awaitable<CloudTeamSnapshot> SignedOutCloudClient::fetchTeam() {
    throw CloudAPIError::notSignedIn();
    co_return CloudTeamSnapshot{};
}

}  // namespace velto
