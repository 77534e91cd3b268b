#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velto {

// What one viewer is getting, as its status message reports it.
struct AmbervaleViewerMetrics {
    std::string sessionKey;
    // "h264" or "jpeg".
    std::string codec;
    // Frames delivered to the viewer in the last second.
    std::int64_t fps = 0;
    std::int64_t captureFPS = 0;
    std::int64_t bytesPerSecond = 0;
    std::int64_t droppedFrames = 0;
    // "complete" after streamPrefs, "pending" for a while after admission,
    // then "default-tier".
    std::string handshake;
    std::optional<std::int64_t> keyframeWaitMs;

    bool operator==(const AmbervaleViewerMetrics&) const = default;
};

}  // namespace velto
