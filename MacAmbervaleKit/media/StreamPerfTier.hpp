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

}  // namespace StreamPerfTiers

}  // namespace velto
