#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/ISecretStore.hpp"

namespace velto {

// Secrets in memory for tests of code that keeps secrets. A test can make
// writes fail to check how the caller copes.
class FakeSecretStore final : public ISecretStore {
public:
    std::optional<std::string> read(const std::string& service, const std::string& account) const override;
    void write(const std::string& service, const std::string& account, const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;
    std::vector<std::string> accounts(const std::string& service) const override;
    std::string description() const override { return "memory"; }

    // While set, every write throws SecretStoreError and stores nothing.
    void setFailsWrites(bool fails);
    // While set, removing an item that exists throws SecretStoreError and
    // keeps it.
    void setFailsRemovals(bool fails);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    bool failsWrites_ = false;
    bool failsRemovals_ = false;
};

}  // namespace velto
