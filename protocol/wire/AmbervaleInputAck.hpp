#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The host's reply to an input event it applied or tried to apply. Times are
// milliseconds since 1970; `sentAt` is on the client's clock, so `endToEndMs`
// compares two clocks and may be negative.
struct AmbervaleInputAck {
    std::string type = "inputAck";
    std::optional<std::int64_t> seq;
    std::string udid;
    bool applied = false;
    double receivedAt = 0;
    double appliedAt = 0;
    double latencyMs = 0;
    std::optional<double> sentAt;
    std::optional<double> endToEndMs;
    std::optional<std::string> sessionKey;
    std::string path;  // "indigo-hid", "session-engine", ..., maybe with "+session-geometry"
    std::int64_t appliedTotal = 0;

    // An acknowledgement whose durations follow from its times: latencyMs =
    // appliedAt - receivedAt, and endToEndMs = appliedAt - sentAt exactly when
    // sentAt is known.
    static AmbervaleInputAck measured(std::optional<std::int64_t> seq, std::string udid, bool applied,
                                      double receivedAt, double appliedAt, std::optional<double> sentAt,
                                      std::optional<std::string> sessionKey, std::string path,
                                      std::int64_t appliedTotal);

    bool operator==(const AmbervaleInputAck&) const = default;

    Json toJSON() const;
    static AmbervaleInputAck fromJSON(const Json& json);
};

}  // namespace velto
