#include "MacAmbervaleKit/core/LogThrottle.hpp"

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"

namespace velto {

LogThrottle::LogThrottle(Clock::Duration interval, std::size_t rememberedKeys, std::shared_ptr<UnprovenLogBudget> budget)
    : interval_(interval), rememberedKeys_(rememberedKeys), budget_(std::move(budget)) {}

std::optional<LogThrottle::HeldBack> LogThrottle::admit(const std::string& key, Clock::TimePoint now,
                                                        std::size_t lines, HostWide hostWide,
                                                        std::optional<std::size_t> bytes) {
    std::lock_guard guard(lock_);
    auto found = entries_.find(key);
    if (found != entries_.end() && found->second.writtenAt && now - *found->second.writtenAt < interval_) {
        ++found->second.heldBack;
        return std::nullopt;
    }
    if (found == entries_.end()) {
        makeRoom(now);
        found = entries_.emplace(key, Entry{}).first;
    }
    const auto room = admitToBudget(lines, bytes, hostWide);
    if (!room) {
        // Held back for the host's sake: the key's next line may go as soon
        // as there is room, and tells this one with its own.
        ++found->second.heldBack;
        return std::nullopt;
    }
    const std::size_t sameKey = std::exchange(found->second.heldBack, 0);
    found->second.writtenAt = now;
    return HeldBack{sameKey, *room};
}

std::optional<std::size_t> LogThrottle::admitToBudget(std::size_t lines, std::optional<std::size_t> bytes,
                                                      HostWide hostWide) {
    if (!budget_) return 0;
    const std::size_t weight = bytes.value_or(lines * UnprovenLogBudget::kUnmeasuredLineBytes);
    if (hostWide == HostWide::always) return budget_->admitAlways(lines, weight);
    return budget_->admit(lines, weight);
}

std::optional<LogThrottle::HeldBack> LogThrottle::admitHostWide(std::size_t lines, std::optional<std::size_t> bytes) {
    if (!budget_) return HeldBack{};
    const auto hostWide = admitToBudget(lines, bytes, HostWide::needsRoom);
    if (!hostWide) return std::nullopt;
    return HeldBack{0, *hostWide};
}

void LogThrottle::logLine(const std::string& key, Clock::TimePoint now, const std::string& message,
                          const char* category, HostWide hostWide) {
    if (const auto heldBack = admit(key, now, 1, hostWide, lineBytes(message, category))) {
        AmbervaleFileLogger::logLine(message + heldBackSuffix(*heldBack), category);
    }
}

void LogThrottle::logLineHostWide(const std::string& message, const char* category) {
    if (const auto heldBack = admitHostWide(1, lineBytes(message, category))) {
        AmbervaleFileLogger::logLine(message + heldBackSuffix(*heldBack), category);
    }
}

void LogThrottle::logLineAlways(const std::string& message, const char* category) {
    const HeldBack heldBack{0, *admitToBudget(1, lineBytes(message, category), HostWide::always)};
    AmbervaleFileLogger::logLine(message + heldBackSuffix(heldBack), category);
}

// "<20-byte time stamp> [<category>] <message>\n", and room for the longest
// held-back count a line carries.
std::size_t LogThrottle::lineBytes(const std::string& message, std::string_view category) {
    static constexpr std::size_t kStampAndFrame = 20 + 2 + 2 + 1;
    static constexpr std::size_t kHeldBackSuffix = 64;
    return kStampAndFrame + category.size() + message.size() + kHeldBackSuffix;
}

bool LogThrottle::quiet(const Entry& entry, Clock::TimePoint now) const {
    return !entry.writtenAt || now - *entry.writtenAt >= interval_;
}

// Keys whose interval has passed with nothing held back tell nothing when
// they are forgotten and go first; then those with held-back lines, which
// lose their count: the price of a bounded table. Still full means many keys
// at once: their counts are lost, never the bound.
void LogThrottle::makeRoom(Clock::TimePoint now) {
    if (entries_.size() < rememberedKeys_) return;
    std::erase_if(entries_, [&](const auto& entry) { return quiet(entry.second, now) && entry.second.heldBack == 0; });
    if (entries_.size() < rememberedKeys_) return;
    std::erase_if(entries_, [&](const auto& entry) { return quiet(entry.second, now); });
    if (entries_.size() >= rememberedKeys_) entries_.clear();
}

std::string LogThrottle::heldBackSuffix(HeldBack heldBack) {
    std::string parts;
    if (heldBack.sameKey > 0) parts = std::to_string(heldBack.sameKey) + " more since the last line";
    if (heldBack.hostWide > 0) {
        if (!parts.empty()) parts += "; ";
        parts += std::to_string(heldBack.hostWide) + " held back host-wide";
    }
    return parts.empty() ? parts : " (" + parts + ")";
}

}  // namespace velto
