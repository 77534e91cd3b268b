#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/IFileManager.hpp"

namespace velto {

// Records what was revealed, for tests.
class FakeFileManager final : public IFileManager {
public:
    bool reveal(const std::filesystem::path& item) override {
        std::lock_guard lock(mutex_);
        revealed_.push_back(item);
        return true;
    }

    std::vector<std::filesystem::path> revealed() const {
        std::lock_guard lock(mutex_);
        return revealed_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> revealed_;
};

}  // namespace velto
