#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The "streamError" message with which the host refuses a stream request.
// The codes the host's media services send are listed as constants.
struct AmbervaleStreamRefusal {
    static constexpr std::string_view kMessageType = "streamError";
    static constexpr std::string_view kUnknownTarget = "unknown-target";
    static constexpr std::string_view kSessionCeiling = "session-ceiling";
    static constexpr std::string_view kViewerCeiling = "viewer-ceiling";
    static constexpr std::string_view kNeedsPrefs = "needs-prefs";
    // The viewer's address has not signed in (or its sign-in does not reach
    // the target).
    static constexpr std::string_view kUnauthenticated = "unauthenticated";

    std::string type;
    std::string code;
    std::string message;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> active;

    bool operator==(const AmbervaleStreamRefusal&) const = default;

    Json toJSON() const;
    static AmbervaleStreamRefusal fromJSON(const Json& json);
};

}  // namespace velto
