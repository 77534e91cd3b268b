#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/ISystemLog.hpp"

namespace velto {

// Collects system log lines for tests.
class FakeSystemLog final : public ISystemLog {
public:
    struct Line {
        std::string message;
        std::string category;
        bool operator==(const Line&) const = default;
    };

    void write(const std::string& message, const std::string& category) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({message, category});
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace velto
