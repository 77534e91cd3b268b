#pragma once

#include <cstddef>

namespace velto::ChildOutputPacing {

// One read of a command's or a shell's output: as much as a full pipe holds,
// so a burst empties it in one read.
inline constexpr std::size_t kChunkSize = 65536;

// Reads one child's output may take per turn before the connection's other
// channels get theirs.
inline constexpr int kChunksPerTurn = 16;

}  // namespace velto::ChildOutputPacing
