#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ISecretStore.hpp"
#include "platform/LogSink.hpp"
#include "protocol/cloud/ICloudTokenStore.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

// A session value the secret store refused to keep. The browser sign-in
// recognises it by its domain and shows its text.
class MacCloudTokenStoreError : public Error {
public:
    MacCloudTokenStoreError(std::int64_t code, const std::string& storeMessage)
        : Error("MacCloudTokenStore", code, "Could not save the Cloud session (" + storeMessage + ").") {}

    // A session item that stayed in the store: the text names the key.
    static MacCloudTokenStoreError removalFailed(std::int64_t code, const std::string& key,
                                                 const std::string& storeMessage) {
        return MacCloudTokenStoreError(code, "Could not remove the Cloud session's " + key + " (" + storeMessage + ").",
                                       Verbatim{});
    }

private:
    struct Verbatim {};
    MacCloudTokenStoreError(std::int64_t code, const std::string& message, Verbatim)
        : Error("MacCloudTokenStore", code, message) {}
};

// The cloud session in the desktop's secret store: one item per key under
// the service `service`, the key as the account. A cache in front answers
// repeated reads: a non-empty cached value is served without asking the
// store, an empty one asks again. Other processes' changes are not seen
// while a value is cached. Safe to use from any thread; the lock guards the
// cache only, the store is always called outside it. Log lines (category
// "auth") name keys, never values.
class MacCloudTokenStore final : public ICloudTokenStore {
public:
    static constexpr const char* service = "com.orrinvaldmark.VeltoMacAmbervale.cloud";

    explicit MacCloudTokenStore(std::shared_ptr<ISecretStore> secrets, LogSink log = {});

    // The host's one store, on the host's secret store, made on first use.
    static std::shared_ptr<MacCloudTokenStore> shared();

    // Reads the session's keys into the cache, all but the expiry, which is
    // read on first use. A key already cached is left as it is.
    void preloadAll() override;
    std::optional<std::string> cloudToken(const std::string& key) const override;
    // Throws MacCloudTokenStoreError when the secret store refuses the value;
    // the cache then keeps what it held, so this process does not believe in
    // a session the next launch would not find.
    void setCloudToken(const std::string& key, const std::string& value) override;
    // Throws MacCloudTokenStoreError when the item stays; the cache is then
    // empty for the key, so the next read finds what the store still holds.
    void removeCloudToken(const std::string& key) override;

private:
    std::optional<std::string> cached(const std::string& key) const;
    void remember(const std::string& key, const std::string& value) const;
    void log(const std::string& message) const;

    std::shared_ptr<ISecretStore> secrets_;
    LogSink log_;
    mutable std::mutex lock_;  // memory_
    mutable std::map<std::string, std::string> memory_;
};

}  // namespace velto
