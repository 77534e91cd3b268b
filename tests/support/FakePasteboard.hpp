#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/IPasteboard.hpp"

namespace velto {

// Keeps every text put on it, in order, for tests to read.
class FakePasteboard final : public IPasteboard {
public:
    void setString(const std::string& text) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(text);
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

}  // namespace velto
