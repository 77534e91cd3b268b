#include "platform/FileSecretStore.hpp"

#include <cerrno>

#include "platform/AtomicFile.hpp"

namespace velto {

FileSecretStore::FileSecretStore(std::filesystem::path file, LogSink log)
    : file_(std::move(file), 0600, "secret file", "auth", std::move(log)), items_(file_.load()) {}

std::optional<std::string> FileSecretStore::read(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto accounts = items_.find(service);
    if (accounts == items_.end() || !accounts->is_object()) return std::nullopt;
    auto secret = accounts->find(account);
    if (secret == accounts->end() || !secret->is_string()) return std::nullopt;
    return secret->get<std::string>();
}

void FileSecretStore::write(const std::string& service, const std::string& account, const std::string& secret) {
    // The file's JSON would silently replace bytes that are not UTF-8, and
    // the caller would read back something else than it stored.
    if (!isValidUTF8(secret)) throw SecretStoreError(EINVAL, "secret for " + service + " " + account + " is not UTF-8 text");
    std::lock_guard lock(mutex_);
    Json next = items_;
    if (!next[service].is_object()) next[service] = Json::object();
    next[service][account] = secret;
    store(std::move(next));
}

void FileSecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    auto accounts = items_.find(service);
    if (accounts == items_.end() || !accounts->is_object() || !accounts->contains(account)) return;
    Json next = items_;
    next[service].erase(account);
    if (next[service].empty()) next.erase(service);
    try {
        store(std::move(next));
    } catch (const SecretStoreError& error) {
        throw SecretStoreError(error.code(), "secret for " + service + " " + account + " not removed: " + error.what());
    }
}

std::vector<std::string> FileSecretStore::accounts(const std::string& service) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto accounts = items_.find(service);
    if (accounts == items_.end() || !accounts->is_object()) return out;
    for (const auto& [account, secret] : accounts->items()) {
        if (secret.is_string()) out.push_back(account);
    }
    return out;
}

std::string FileSecretStore::description() const { return file_.path().string(); }

void FileSecretStore::store(Json next) {
    try {
        file_.save(next);
    } catch (const AtomicFileError& e) {
        throw SecretStoreError(e.code(), std::string("secret not saved: ") + e.what());
    }
    items_ = std::move(next);
}

}  // namespace velto
