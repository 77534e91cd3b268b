#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"

namespace velto {
namespace {

long long wholeSeconds(Clock::Duration duration) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return std::max<long long>(1, (millis + 999) / 1000);
}

std::string_view withoutBrackets(std::string_view address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        return address.substr(1, address.size() - 2);
    }
    return address;
}

}  // namespace

PinAttemptLimiter::PinAttemptLimiter(const Clock& clock, Settings settings)
    : clock_(clock),
      settings_(settings),
      hostTokens_(settings.hostFailuresPerMinute),
      hostRefilledAt_(clock.now()) {}

std::shared_ptr<PinAttemptLimiter> PinAttemptLimiter::shared() {
    static const auto instance = std::make_shared<PinAttemptLimiter>(SystemClock::shared(), Settings{});
    return instance;
}

bool PinAttemptLimiter::attempt(const std::string& source, const std::function<bool()>& check) {
    {
        std::lock_guard guard(lock_);
        if (gate(source, clock_.now()) != Gate::open) return false;
    }
    // The check runs unlocked: it may read files, and other addresses must
    // not wait for it.
    const bool right = check();
    std::lock_guard guard(lock_);
    if (right) {
        sources_.erase(source);
    } else {
        recordFailure(source, clock_.now());
    }
    return right;
}

bool PinAttemptLimiter::isPaused(const std::string& source) const {
    std::lock_guard guard(lock_);
    auto found = sources_.find(source);
    return found != sources_.end() && clock_.now() < found->second.pausedUntil;
}

PinAttemptLimiter::Gate PinAttemptLimiter::gate(const std::string& source, Clock::TimePoint now) {
    if (auto found = sources_.find(source); found != sources_.end() && now < found->second.pausedUntil) {
        return Gate::sourcePaused;
    }
    refillHostBucket(now);
    if (hostTokens_ < 1) {
        if (!hostPauseLogged_) {
            const double perSecond = settings_.hostFailuresPerMinute / 60.0;
            const auto wait = std::chrono::duration<double>((1 - hostTokens_) / perSecond);
            logAuth("pin attempts from every address paused for " +
                    std::to_string(wholeSeconds(std::chrono::duration_cast<Clock::Duration>(wait))) +
                    "s (too many wrong PINs host-wide)");
            hostPauseLogged_ = true;
        }
        return Gate::hostPaused;
    }
    hostPauseLogged_ = false;
    return Gate::open;
}

void PinAttemptLimiter::recordFailure(const std::string& source, Clock::TimePoint now) {
    refillHostBucket(now);
    hostTokens_ = std::max(0.0, hostTokens_ - 1);
    if (!sources_.contains(source) && sources_.size() >= settings_.rememberedAddresses) forgetQuietSources();
    Source& entry = sources_[source];
    ++entry.failures;
    entry.lastFailure = now;
    if (entry.failures < settings_.freeFailures) return;
    const Clock::Duration pause = pauseAfter(entry.failures);
    entry.pausedUntil = now + pause;
    logAuth("pin attempts from " + source + " paused for " + std::to_string(wholeSeconds(pause)) + "s");
}

void PinAttemptLimiter::refillHostBucket(Clock::TimePoint now) {
    const double capacity = settings_.hostFailuresPerMinute;
    const double elapsed = std::chrono::duration<double>(now - hostRefilledAt_).count();
    hostTokens_ = std::min(capacity, hostTokens_ + elapsed * capacity / 60.0);
    hostRefilledAt_ = now;
}

Clock::Duration PinAttemptLimiter::pauseAfter(int failures) const {
    const int doublings = failures - settings_.freeFailures;
    Clock::Duration pause = settings_.firstPause;
    for (int i = 0; i < doublings && pause < settings_.longestPause; ++i) pause *= 2;
    return std::min(pause, settings_.longestPause);
}

// Makes room by dropping unpaused addresses, longest quiet first; paused ones
// are kept so that no one escapes a pause by flooding the table.
void PinAttemptLimiter::forgetQuietSources() {
    const auto now = clock_.now();
    std::erase_if(sources_, [&](const auto& entry) {
        return entry.second.pausedUntil <= now && now - entry.second.lastFailure >= settings_.longestPause;
    });
    while (sources_.size() >= settings_.rememberedAddresses) {
        auto quietest = sources_.end();
        for (auto it = sources_.begin(); it != sources_.end(); ++it) {
            if (it->second.pausedUntil > now) continue;
            if (quietest == sources_.end() || it->second.lastFailure < quietest->second.lastFailure) quietest = it;
        }
        if (quietest == sources_.end()) return;
        sources_.erase(quietest);
    }
}

std::string PinAttemptLimiter::sourceKey(std::string_view address) {
    const std::string text(withoutBrackets(address));
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        char out[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &v4, out, sizeof out);
        return out;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, out, sizeof out);
    return std::string(out) + "/64";
}

std::string PinAttemptLimiter::sourceKeyOfPeer(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char host[NI_MAXHOST] = {};
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
            0) {
        return "unknown";
    }
    return sourceKey(host);
}

}  // namespace velto
