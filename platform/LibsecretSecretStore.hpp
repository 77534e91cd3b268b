#pragma once

#include <chrono>

#include "platform/ISecretStore.hpp"

struct _GDBusConnection;

namespace velto {

// Secrets kept by the Secret Service of the desktop session (through
// libsecret), as items of the schema
// "com.orrinvaldmark.VeltoMacAmbervale.Secret" with the attributes "service"
// and "account", in the default collection. Every call gives up after
// `timeout`, so a keyring that waits for an unlock prompt nobody answers
// cannot hold the caller forever.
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
    // Whether the Secret Service answers, within the time limit, that it
    // holds no such item.
    bool isAbsent(const std::string& service, const std::string& account) const;

    std::chrono::milliseconds timeout_;
    // libsecret talks over the process's shared session connection; holding
    // it here keeps the setting that a lost bus does not end the process.
    _GDBusConnection* bus_ = nullptr;
};

}  // namespace velto
