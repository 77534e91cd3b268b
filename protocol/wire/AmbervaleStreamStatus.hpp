#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The "streamStatus" message the stream engine sends to each viewer: the
// performance tier in force and what the viewer is actually getting.
struct AmbervaleStreamStatus {
    static constexpr std::string_view kMessageType = "streamStatus";

    std::string type;
    std::string tier;
    bool locked = false;
    std::int64_t fps = 0;
    std::int64_t targetFPS = 0;
    std::int64_t dropPercent = 0;
    std::int64_t maxEdge = 0;
    std::string targetKind;
    std::optional<std::string> targetLabel;
    std::optional<std::int64_t> captureFPS;
    std::optional<std::int64_t> bytesPerSecond;
    std::optional<std::int64_t> droppedFrames;
    std::optional<std::string> codec;
    std::optional<std::string> handshake;
    std::optional<std::string> sessionKey;
    std::optional<std::int64_t> keyframeWaitMs;
    // Viewer input events the engine dropped because too many waited.
    std::optional<std::int64_t> droppedInputEvents;

    bool operator==(const AmbervaleStreamStatus&) const = default;

    Json toJSON() const;
    static AmbervaleStreamStatus fromJSON(const Json& json);
};

}  // namespace velto
