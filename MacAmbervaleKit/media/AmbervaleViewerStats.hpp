#pragma once

#include <cstdint>
#include <optional>

namespace velto {

// Delivery counters of one admitted viewer over one-second windows.
struct AmbervaleViewerStats {
    std::int64_t bytes = 0;
    std::int64_t dropped = 0;
    std::int64_t lastBytes = 0;
    std::int64_t lastDropped = 0;
    // From the H.264 keyframe request to the first keyframe delivered.
    std::optional<std::int64_t> keyframeWaitMs;
    bool hasKeyframe = false;

    bool operator==(const AmbervaleViewerStats&) const = default;
};

}  // namespace velto
