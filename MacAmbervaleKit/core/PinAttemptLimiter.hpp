#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/LogThrottle.hpp"
#include "protocol/wire/JSONDate.hpp"

namespace velto {

class JSONObjectFile;

// Counts wrong pairing PINs per client across every connection and port, so
// that the PIN cannot be guessed faster than a person types it. A client on
// another computer is its address (sourceKey); one on this computer is its
// party (PeerProofs::limitKey of its peer), since every local process shares
// 127.0.0.1: a teammate's sandbox pauses itself, never the owner.
// SSH password logins, the agent port's LAN credential and the input port's
// PIN all check the PIN through one instance.
//
// After `freeFailures` failures an address is paused: for `firstPause`, then
// twice as long for every further failure, up to `longestPause`. While it is
// paused every attempt is refused without being checked (the right PIN too)
// and answered like a wrong one. A success clears the address. Host-wide, a
// bucket of `hostFailuresPerMinute` failures bounds guessing from many
// addresses: while it is empty every attempt is refused unchecked, until it
// refills -- except from a known address, one that passed the PIN or an SSH
// key within `knownFor`: many addresses guessing together must not lock the
// owner out, and a known address is still paused by its own failures. The
// known addresses can be kept in a file, so that a restart does not forget
// them. Safe from any thread.
class PinAttemptLimiter {
public:
    struct Settings {
        int freeFailures = 5;
        Clock::Duration firstPause = std::chrono::seconds(1);
        Clock::Duration longestPause = std::chrono::minutes(15);
        int hostFailuresPerMinute = 60;
        // Addresses remembered at most; the quietest unpaused ones go first.
        std::size_t rememberedAddresses = 4096;
        // How long after its last success an address stays known, and how
        // many are known at most (the longest unseen goes first).
        std::chrono::hours knownFor = std::chrono::hours(24 * 30);
        std::size_t knownAddresses = 256;
    };

    // The file the host keeps its known addresses in, in the application folder.
    static constexpr const char* kKnownAddressesFileName = "pin-known-addresses.json";
    // The one source every local peer whose party cannot be told is counted
    // under (so that together they get one share), and which is never known:
    // it is no one in particular.
    static constexpr const char* kUnknownLocalSource = "local:unknown";

    PinAttemptLimiter(const Clock& clock, Settings settings);
    ~PinAttemptLimiter();

    // The instance the host's ports share (system clock, default settings).
    static std::shared_ptr<PinAttemptLimiter> shared();

    // Reads the known addresses kept in `file` (0600 JSON) and keeps them
    // there from now on; a file that does not read is logged and set aside.
    void keepKnownAddressesIn(const std::filesystem::path& file);

    // Runs `check` for one PIN attempt from `source` (a sourceKey) unless the
    // source or the host is paused; answers whether the PIN was right.
    bool attempt(const std::string& source, const std::function<bool()>& check);

    // A login that proved the owner without the PIN (an SSH key): clears the
    // source's failures and makes it known, like a right PIN.
    void recordSuccess(const std::string& source);

    // Whether attempts from `source` are refused unchecked right now.
    bool isPaused(const std::string& source) const;
    // Whether `source` passed the PIN or a key within `knownFor`.
    bool isKnown(const std::string& source) const;

    // The key failures are counted under: the IPv4 address itself (also for
    // an IPv4-mapped IPv6 address), or the /64 network of an IPv6 address
    // ("2001:db8:1:2::/64"). Text that is no address is its own key.
    static std::string sourceKey(std::string_view address);
    // The key of a connected socket's peer, or "unknown".
    static std::string sourceKeyOfPeer(int fd);

private:
    struct Source {
        int failures = 0;
        Clock::TimePoint lastFailure{};
        Clock::TimePoint pausedUntil{};
    };

    enum class Gate { open, sourcePaused, hostPaused };

    Gate gate(const std::string& source, Clock::TimePoint now);
    void recordFailure(const std::string& source, Clock::TimePoint now);
    void refillHostBucket(Clock::TimePoint now);
    Clock::Duration pauseAfter(int failures) const;
    void forgetQuietSources();
    bool knownAt(const std::string& source, Date date) const;
    bool remember(const std::string& source, Date date);
    void saveKnown();

    const Clock& clock_;
    const Settings settings_;
    mutable std::mutex lock_;
    std::map<std::string, Source> sources_;
    std::map<std::string, Date> known_;
    double hostTokens_;
    Clock::TimePoint hostRefilledAt_;
    bool hostPauseLogged_ = false;
    LogThrottle log_;

    // The known addresses' file; writes are serialised apart from lock_, so
    // that no attempt waits for the disk.
    std::mutex fileLock_;
    std::unique_ptr<JSONObjectFile> knownFile_;
};

}  // namespace velto
