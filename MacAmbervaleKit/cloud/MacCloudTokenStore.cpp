#include "MacAmbervaleKit/cloud/MacCloudTokenStore.hpp"

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "platform/LinuxSecretStore.hpp"
#include "protocol/cloud/CloudCredentialKeys.hpp"

namespace velto {
namespace {

void logToHostLog(std::string message, std::string category) { AmbervaleFileLogger::logLine(message, category); }

}  // namespace

MacCloudTokenStore::MacCloudTokenStore(std::shared_ptr<ISecretStore> secrets, LogSink log)
    : secrets_(std::move(secrets)), log_(std::move(log)) {}

std::shared_ptr<MacCloudTokenStore> MacCloudTokenStore::shared() {
    static const auto store =
        std::make_shared<MacCloudTokenStore>(std::make_shared<LinuxSecretStore>(logToHostLog), logToHostLog);
    return store;
}

void MacCloudTokenStore::preloadAll() {
    // The expiry is left out on purpose: it is read on first use.
    static const char* const keys[] = {CloudCredentialKeys::accessToken, CloudCredentialKeys::refreshToken,
                                       CloudCredentialKeys::email,       CloudCredentialKeys::lastEmail,
                                       CloudCredentialKeys::appleUserID, CloudCredentialKeys::machineId,
                                       CloudCredentialKeys::isolationPolicy};
    for (const char* key : keys) {
        {
            std::lock_guard lock(lock_);
            if (memory_.count(key)) continue;
        }
        if (auto value = secrets_->read(service, key)) remember(key, *value);
    }
}

std::optional<std::string> MacCloudTokenStore::cloudToken(const std::string& key) const {
    if (auto value = cached(key); value && !value->empty()) return value;
    auto stored = secrets_->read(service, key);
    if (stored) remember(key, *stored);
    return stored;
}

void MacCloudTokenStore::setCloudToken(const std::string& key, const std::string& value) {
    try {
        secrets_->write(service, key, value);
    } catch (const Error& error) {
        // The secret store's messages name the item, never the secret.
        log("secret store cloudSet fail account=" + key + ": " + error.what());
        throw MacCloudTokenStoreError(error.code(), error.what());
    }
    remember(key, value);
}

void MacCloudTokenStore::removeCloudToken(const std::string& key) {
    {
        std::lock_guard lock(lock_);
        memory_.erase(key);
    }
    try {
        secrets_->remove(service, key);
    } catch (const Error& error) {
        // The line names the item, never the secret.
        log("secret store cloudRemove fail account=" + key + ": " + error.what());
        throw MacCloudTokenStoreError::removalFailed(error.code(), key, error.what());
    }
}

std::optional<std::string> MacCloudTokenStore::cached(const std::string& key) const {
    std::lock_guard lock(lock_);
    auto found = memory_.find(key);
    if (found == memory_.end()) return std::nullopt;
    return found->second;
}

void MacCloudTokenStore::remember(const std::string& key, const std::string& value) const {
    std::lock_guard lock(lock_);
    memory_[key] = value;
}

void MacCloudTokenStore::log(const std::string& message) const {
    if (log_) log_(message, "auth");
}

}  // namespace velto
