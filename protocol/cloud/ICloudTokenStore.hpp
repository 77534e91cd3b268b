#pragma once

#include <optional>
#include <string>

namespace velto {

// Where the cloud session's credentials are kept (tokens, the account's
// e-mail, the accepted isolation policy), by key. Safe to use from any thread.
class ICloudTokenStore {
public:
    virtual ~ICloudTokenStore() = default;

    // Reads every key into memory, so later reads do not wait for the store.
    virtual void preloadAll() = 0;
    virtual std::optional<std::string> cloudToken(const std::string& key) const = 0;
    // Throws velto::Error when the value could not be stored.
    virtual void setCloudToken(const std::string& key, const std::string& value) = 0;
    // Removing a missing key is not an error. Throws velto::Error, naming the
    // key and never its value, when the value stays: a session item left
    // behind signs the host in again at its next start.
    virtual void removeCloudToken(const std::string& key) = 0;
};

}  // namespace velto
