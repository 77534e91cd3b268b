#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/cloud/ICloudTokenStore.hpp"

namespace velto {

// Credentials held for the life of the process only: for tests, and for a
// host that has no lasting store to give the cloud client.
class MemoryCloudTokenStore final : public ICloudTokenStore {
public:
    void preloadAll() override {}

    std::optional<std::string> cloudToken(const std::string& key) const override {
        std::lock_guard lock(mutex_);
        auto found = tokens_.find(key);
        if (found == tokens_.end()) return std::nullopt;
        return found->second;
    }
    void setCloudToken(const std::string& key, const std::string& value) override {
        std::lock_guard lock(mutex_);
        tokens_[key] = value;
    }
    void removeCloudToken(const std::string& key) override {
        std::lock_guard lock(mutex_);
        tokens_.erase(key);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> tokens_;
};

}  // namespace velto
