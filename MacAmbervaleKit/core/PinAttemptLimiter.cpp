#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/JSONObjectFile.hpp"

namespace velto {
namespace {

long long wholeSeconds(Clock::Duration duration) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return std::max<long long>(1, (millis + 999) / 1000);
}

// A known address's stamp is renewed only when it is this old: the agent
// port checks the PIN on every request, and the file need not follow each.
constexpr std::chrono::hours kKnownStampRefresh{24};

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

PinAttemptLimiter::~PinAttemptLimiter() = default;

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
    if (right) {
        recordSuccess(source);
        return true;
    }
    std::lock_guard guard(lock_);
    recordFailure(source, clock_.now());
    return false;
}

void PinAttemptLimiter::recordSuccess(const std::string& source) {
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        sources_.erase(source);
        changed = remember(source, clock_.date());
    }
    if (changed) saveKnown();
}

bool PinAttemptLimiter::isPaused(const std::string& source) const {
    std::lock_guard guard(lock_);
    auto found = sources_.find(source);
    return found != sources_.end() && clock_.now() < found->second.pausedUntil;
}

bool PinAttemptLimiter::isKnown(const std::string& source) const {
    std::lock_guard guard(lock_);
    return knownAt(source, clock_.date());
}

PinAttemptLimiter::Gate PinAttemptLimiter::gate(const std::string& source, Clock::TimePoint now) {
    if (auto found = sources_.find(source); found != sources_.end() && now < found->second.pausedUntil) {
        return Gate::sourcePaused;
    }
    if (knownAt(source, clock_.date())) return Gate::open;
    refillHostBucket(now);
    if (hostTokens_ < 1) {
        if (!hostPauseLogged_) {
            const double perSecond = settings_.hostFailuresPerMinute / 60.0;
            const auto wait = std::chrono::duration<double>((1 - hostTokens_) / perSecond);
            // Once a pause, and the guesses that caused it have used up the
            // budget of lines about unproven clients: it must not wait for room.
            log_.logLineAlways("pin attempts from addresses without a recent login paused for " +
                                     std::to_string(wholeSeconds(std::chrono::duration_cast<Clock::Duration>(wait))) +
                                     "s (too many wrong PINs host-wide)",
                                 "auth");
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
    log_.logLineHostWide("pin attempts from " + source + " paused for " + std::to_string(wholeSeconds(pause)) + "s",
                         "auth");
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

bool PinAttemptLimiter::knownAt(const std::string& source, Date date) const {
    auto found = known_.find(source);
    return found != known_.end() && date - found->second < settings_.knownFor;
}

// Answers whether anything changed (and the file is to be written): a new
// address, or a stamp old enough to refresh; the stamps kept are thus up to
// a day old. An address whose peer could not be told is no one in
// particular and is never known.
bool PinAttemptLimiter::remember(const std::string& source, Date date) {
    if (source == "unknown" || source.empty() || source == kUnknownLocalSource) return false;
    auto [entry, added] = known_.try_emplace(source, date);
    if (!added && date - entry->second < kKnownStampRefresh) return false;
    entry->second = date;
    std::erase_if(known_, [&](const auto& held) { return date - held.second >= settings_.knownFor; });
    while (known_.size() > settings_.knownAddresses) {
        known_.erase(std::min_element(known_.begin(), known_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    return true;
}

void PinAttemptLimiter::keepKnownAddressesIn(const std::filesystem::path& file) {
    std::lock_guard fileGuard(fileLock_);
    knownFile_ = std::make_unique<JSONObjectFile>(
        file, 0600, "known PIN addresses file", "auth",
        [](std::string message, std::string category) { AmbervaleFileLogger::logLine(message, category); });
    const Json stored = knownFile_->load();
    const Date today = clock_.date();
    std::lock_guard guard(lock_);
    const auto addresses = stored.find("addresses");
    if (addresses == stored.end() || !addresses->is_object()) return;
    for (const auto& [source, stamp] : addresses->items()) {
        if (!stamp.is_string()) continue;
        const auto date = parseISO8601(stamp.get<std::string>());
        if (!date || today - *date >= settings_.knownFor) continue;
        auto [entry, added] = known_.try_emplace(source, *date);
        if (!added) entry->second = std::max(entry->second, *date);
    }
}

// The snapshot is taken under the file's lock, so the last write holds the
// newest addresses whichever thread wrote first. A failed write keeps the
// addresses in memory; the next new one tries again.
void PinAttemptLimiter::saveKnown() {
    std::lock_guard fileGuard(fileLock_);
    if (!knownFile_) return;
    Json addresses = Json::object();
    {
        std::lock_guard guard(lock_);
        for (const auto& [source, date] : known_) addresses[source] = formatISO8601(date);
    }
    try {
        knownFile_->save(Json{{"addresses", std::move(addresses)}});
    } catch (const AtomicFileError& error) {
        AmbervaleFileLogger::logLine(std::string("known PIN addresses not saved: ") + error.what(), "auth");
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
