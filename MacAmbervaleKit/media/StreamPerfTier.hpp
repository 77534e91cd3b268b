#pragma once

#include <cstdint>

namespace velto {

// The stream's performance tiers, best picture first. Capture and encoding
// read a tier's JPEG quality, long-edge limit and frame rate from here.
enum class StreamPerfTier { quality = 0, balanced = 1, performance = 2 };

namespace StreamPerfTiers {

// JPEG quality in 0...1.
double jpegQuality(StreamPerfTier tier);
// Longest edge of a frame, in pixels.
std::int64_t maxEdge(StreamPerfTier tier);
// Frames per second.
std::int32_t frameRate(StreamPerfTier tier);
// The name in logs and status messages: "quality", "balanced", "performance".
const char* name(StreamPerfTier tier);
// Frames per second a viewer must be delivered for a second to count as
// clean enough to step up from this tier: seven tenths of its rate.
double upgradeFloor(StreamPerfTier tier);
// One step towards performance, or towards quality; the ends stay.
StreamPerfTier lower(StreamPerfTier tier);
StreamPerfTier higher(StreamPerfTier tier);

}  // namespace StreamPerfTiers

}  // namespace velto
