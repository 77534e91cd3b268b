#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ISecretStore.hpp"
#include "platform/LogSink.hpp"

namespace velto {

struct LinuxSecretStoreOptions {
    // Where secrets go without a Secret Service; "secrets.json" in the
    // application folder when not given.
    std::optional<std::filesystem::path> fallbackFile;
    // How long finding and opening the Secret Service may take at start.
    std::chrono::milliseconds probeTimeout{2000};
};

// The host's secret store: the desktop's Secret Service when the session bus
// offers one, else a file readable by the owner only. The choice is made
// once, when the object is made, and logged (category "auth"), so the owner
// can see that secrets sit in a file.
class LinuxSecretStore final : public ISecretStore {
public:
    explicit LinuxSecretStore(LogSink log = {}, LinuxSecretStoreOptions options = {});
    ~LinuxSecretStore() override;

    bool usesSecretService() const { return usesSecretService_; }

    std::optional<std::string> read(const std::string& service, const std::string& account) const override;
    void write(const std::string& service, const std::string& account, const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;
    std::vector<std::string> accounts(const std::string& service) const override;
    std::string description() const override;
    std::optional<std::filesystem::path> keptInFile() const override;

private:
    std::unique_ptr<ISecretStore> backend_;
    bool usesSecretService_ = false;
};

}  // namespace velto
