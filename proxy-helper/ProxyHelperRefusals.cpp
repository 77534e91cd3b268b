#include "proxy-helper/ProxyHelperRefusals.hpp"

namespace velto {

ProxyHelperRefusals::ProxyHelperRefusals(ProxyHelperLog& log, Now now) : log_(log), now_(std::move(now)) {}

std::string ProxyHelperRefusals::droppedText(std::uint64_t dropped) {
    return "mais " + std::to_string(dropped) + " recusa(s) não registrada(s) desde a linha anterior";
}

void ProxyHelperRefusals::refused(uid_t uid, const std::string& message) {
    std::lock_guard guard(lock_);
    const auto now = now_();
    std::uint64_t dropped = 0;
    auto at = accounts_.find(uid);
    if (at != accounts_.end() && now - at->second.since >= window) {
        // The count goes on this line rather than a line of its own.
        dropped = at->second.dropped;
        accounts_.erase(at);
        at = accounts_.end();
    }
    flushLocked(now);
    if (at != accounts_.end()) {
        ++at->second.dropped;
        return;
    }
    accounts_.emplace(uid, Account{now, 0});
    log_.line(dropped ? message + " (" + droppedText(dropped) + ")" : message);
}

void ProxyHelperRefusals::flush() {
    std::lock_guard guard(lock_);
    flushLocked(now_());
}

// An account whose minute is over leaves the table, after its count is
// logged; so the table holds only the accounts refused in the last minute.
void ProxyHelperRefusals::flushLocked(std::chrono::steady_clock::time_point now) {
    for (auto at = accounts_.begin(); at != accounts_.end();) {
        if (now - at->second.since < window) {
            ++at;
            continue;
        }
        if (at->second.dropped > 0)
            log_.line("peer não autorizado (uid=" + std::to_string(at->first) + "): " + droppedText(at->second.dropped));
        at = accounts_.erase(at);
    }
}

}  // namespace velto
