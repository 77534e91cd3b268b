#include "MacAmbervaleKit/core/LogThrottle.hpp"

namespace velto {

LogThrottle::LogThrottle(Clock::Duration interval, std::size_t rememberedKeys)
    : interval_(interval), rememberedKeys_(rememberedKeys) {}

std::optional<std::size_t> LogThrottle::admit(const std::string& key, Clock::TimePoint now) {
    std::lock_guard guard(lock_);
    auto found = entries_.find(key);
    if (found != entries_.end() && now - found->second.writtenAt < interval_) {
        ++found->second.heldBack;
        return std::nullopt;
    }
    if (found != entries_.end()) {
        const std::size_t heldBack = found->second.heldBack;
        found->second = Entry{now, 0};
        return heldBack;
    }
    if (entries_.size() >= rememberedKeys_) forgetQuietKeys(now);
    // Still full: many keys at once. Their counts are lost, never the bound.
    if (entries_.size() >= rememberedKeys_) entries_.clear();
    entries_.emplace(key, Entry{now, 0});
    return 0;
}

// A key whose interval has passed with nothing held back tells nothing when
// it is forgotten; one with held-back lines loses its count, which is the
// price of a bounded table.
void LogThrottle::forgetQuietKeys(Clock::TimePoint now) {
    std::erase_if(entries_, [&](const auto& entry) {
        return now - entry.second.writtenAt >= interval_ && entry.second.heldBack == 0;
    });
    if (entries_.size() < rememberedKeys_) return;
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.writtenAt >= interval_; });
}

std::string LogThrottle::heldBackSuffix(std::size_t heldBack) {
    if (heldBack == 0) return {};
    return " (" + std::to_string(heldBack) + " more since the last line)";
}

}  // namespace velto
