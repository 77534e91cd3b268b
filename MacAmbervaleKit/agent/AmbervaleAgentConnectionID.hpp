#pragma once

#include <cstdint>

namespace velto {

// The identity of one agent connection for as long as the process runs: a
// number drawn once at accept and never reused, so tables keyed by it cannot
// mix up a closed connection with a later one from the same address.
using AmbervaleAgentConnectionID = std::uint64_t;

}  // namespace velto
