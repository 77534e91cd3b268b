#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/Error.hpp"

namespace velto {

// A secret that could not be stored.
class SecretStoreError : public Error {
public:
    SecretStoreError(std::int64_t code, const std::string& message) : Error("SecretStore", code, message) {}
};

// Where the host keeps tokens, passwords and the environment values of host
// MCP servers: items of text named by a service ("VeltoMacAmbervale.MCP",
// "com.orrinvaldmark.VeltoMacAmbervale.cloud") and an account within it.
// Implementations are safe to use from any thread, and never put a secret
// into a log line or an error message.
class ISecretStore {
public:
    virtual ~ISecretStore() = default;

    // The secret, or nothing when there is none or it cannot be read.
    virtual std::optional<std::string> read(const std::string& service, const std::string& account) const = 0;
    // Stores the secret under (service, account), replacing an older one.
    // Secrets are UTF-8 text; anything else is refused. Throws
    // SecretStoreError when it was not stored.
    virtual void write(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Removes the item; a missing item is not an error. Throws
    // SecretStoreError when the item stays: whoever removes a secret must
    // not answer that it is gone.
    virtual void remove(const std::string& service, const std::string& account) = 0;
    // The accounts holding a secret under `service`; empty when none or unreadable.
    virtual std::vector<std::string> accounts(const std::string& service) const = 0;
    // Where the secrets are kept, for log lines ("Secret Service", a file path).
    virtual std::string description() const = 0;
    // The file of this host's own that holds the secrets, when they are not
    // in the desktop's keyring; the window tells the owner which it is.
    virtual std::optional<std::filesystem::path> keptInFile() const { return std::nullopt; }
};

}  // namespace velto
