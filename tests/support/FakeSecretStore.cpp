#include "support/FakeSecretStore.hpp"

#include <cerrno>

#include "protocol/wire/JSONText.hpp"

namespace velto {

std::optional<std::string> FakeSecretStore::read(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find({service, account});
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

void FakeSecretStore::write(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard lock(mutex_);
    if (failsWrites_) throw SecretStoreError(EIO, "secret not saved: " + service + " " + account + " (simulated failure)");
    if (!isValidUTF8(secret)) throw SecretStoreError(EINVAL, "secret for " + service + " " + account + " is not UTF-8 text");
    items_[{service, account}] = secret;
}

void FakeSecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    if (failsRemovals_ && items_.contains({service, account})) {
        throw SecretStoreError(EIO, "secret for " + service + " " + account + " not removed (simulated failure)");
    }
    items_.erase({service, account});
}

std::vector<std::string> FakeSecretStore::accounts(const std::string& service) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [key, secret] : items_) {
        if (key.first == service) out.push_back(key.second);
    }
    return out;
}

void FakeSecretStore::setFailsWrites(bool fails) {
    std::lock_guard lock(mutex_);
    failsWrites_ = fails;
}

void FakeSecretStore::setFailsRemovals(bool fails) {
    std::lock_guard lock(mutex_);
    failsRemovals_ = fails;
}

std::size_t FakeSecretStore::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace velto
