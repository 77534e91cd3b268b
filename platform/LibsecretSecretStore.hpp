#pragma once

#include <chrono>
#include <string>

#include "platform/ISecretStore.hpp"

struct _GDBusConnection;

namespace velto {

// Secrets kept by the Secret Service of the desktop session (through
// libsecret), as items of the schema
// "com.orrinvaldmark.VeltoMacAmbervale.Secret" with the attributes "service"
// and "account", in the default collection. Every call gives up after
// `timeout`, so a keyring that waits for an unlock prompt nobody answers
// cannot hold the caller forever. The store never unlocks a keyring for a
// removal: an item in a locked one stays, and its removal says so.
class LibsecretSecretStore final : public ISecretStore {
public:
    // Opens the service on the session bus of DBUS_SESSION_BUS_ADDRESS;
    // throws SecretStoreError when it cannot be reached.
    explicit LibsecretSecretStore(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~LibsecretSecretStore() override;
    LibsecretSecretStore(const LibsecretSecretStore&) = delete;
    LibsecretSecretStore& operator=(const LibsecretSecretStore&) = delete;

    std::optional<std::string> read(const std::string& service, const std::string& account) const override;
    void write(const std::string& service, const std::string& account, const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;
    std::vector<std::string> accounts(const std::string& service) const override;
    std::string description() const override { return "Secret Service"; }

private:
    // What the Secret Service holds under (service, account), as far as it
    // tells within the time limit without unlocking anything.
    enum class Holding { nothing, unlocked, locked, unknown };
    struct Search {
        Holding holding;
        std::string problem;  // why the search could not tell; empty when it could
    };
    Search whatIsHeld(const std::string& service, const std::string& account) const;

    std::chrono::milliseconds timeout_;
    // libsecret talks over the process's shared session connection; holding
    // it here keeps the setting that a lost bus does not end the process.
    _GDBusConnection* bus_ = nullptr;
};

}  // namespace velto
