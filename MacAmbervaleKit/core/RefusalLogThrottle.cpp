#include "MacAmbervaleKit/core/RefusalLogThrottle.hpp"

namespace velto {

RefusalLogThrottle::RefusalLogThrottle(const Clock& clock, Clock::Duration interval)
    : clock_(clock), interval_(interval) {}

std::optional<std::string> RefusalLogThrottle::admit(const std::string& peer, const std::string& line) {
    std::lock_guard guard(lock_);
    const auto now = clock_.now();
    if (!peers_.contains(peer) && peers_.size() >= kRememberedPeers) forgetQuiet(now);
    // Still full of peers refused within the interval: the newcomers share
    // one entry, so many addresses together still log once an interval.
    const std::string& key = peers_.contains(peer) || peers_.size() < kRememberedPeers ? peer : kOverflowPeer;
    auto found = peers_.find(key);
    if (found != peers_.end() && now - found->second.loggedAt < interval_) {
        ++found->second.dropped;
        return std::nullopt;
    }
    std::uint64_t dropped = 0;
    if (found != peers_.end()) {
        dropped = found->second.dropped;
        found->second = Entry{now, 0};
    } else {
        peers_.emplace(key, Entry{now, 0});
    }
    if (dropped == 0) return line;
    return line + " (+" + std::to_string(dropped) + " not logged)";
}

void RefusalLogThrottle::log(const std::string& peer, const std::string& line,
                             const std::function<void(const std::string&)>& write) {
    if (auto admitted = admit(peer, line)) write(*admitted);
}

// A peer whose interval has passed owes at most a count; losing it costs one
// number in the next line, never a line.
void RefusalLogThrottle::forgetQuiet(Clock::TimePoint now) {
    std::erase_if(peers_, [&](const auto& entry) { return now - entry.second.loggedAt >= interval_; });
}

}  // namespace velto
