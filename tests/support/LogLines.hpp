#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LogSink.hpp"

namespace velto::test {

// What a platform layer reports through its log sink, as "category: message"
// lines; the sink may be called from the layer's own threads.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;

    LogSink sink() {
        return [this](std::string message, std::string category) {
            std::lock_guard lock(mutex);
            lines.push_back(category + ": " + message);
        };
    }

    bool contains(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    }
};

}  // namespace velto::test
