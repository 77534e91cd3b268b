#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"

namespace velto {

// Keeps a peer that is refused over and over from filling the log: at most
// one line per peer per `interval`, and the line after a quiet spell says how
// many refusals went unlogged before it. Safe from any thread.
class RefusalLogThrottle {
public:
    // Peers remembered at most; past it, those whose interval has passed go.
    static constexpr std::size_t kRememberedPeers = 4096;
    static inline const std::string kOverflowPeer = "(other peers)";

    RefusalLogThrottle(const Clock& clock, Clock::Duration interval);

    // The line to write for this refusal from `peer`, with the count of the
    // refusals dropped since the last one written ("line (+12 not logged)");
    // none while the peer's interval runs.
    std::optional<std::string> admit(const std::string& peer, const std::string& line);
    // Writes admit's answer with `write`, when there is one.
    void log(const std::string& peer, const std::string& line, const std::function<void(const std::string&)>& write);

private:
    struct Entry {
        Clock::TimePoint loggedAt;
        std::uint64_t dropped = 0;
    };

    void forgetQuiet(Clock::TimePoint now);

    const Clock& clock_;
    const Clock::Duration interval_;
    std::mutex lock_;
    std::map<std::string, Entry> peers_;
};

}  // namespace velto
