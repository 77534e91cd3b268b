#include "platform/MallocTuning.hpp"

#include <malloc.h>

#include <cstdlib>

namespace velto {

void MallocTuning::keepFreedMemory() {
    // Setting either value also fixes the other threshold glibc would move on
    // its own, so both are set together. A refusal (another allocator, as
    // under the sanitizers) leaves the defaults, which only cost speed.
    mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
    mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kArenas);
}

void MallocTuning::giveBackFreedMemory() { malloc_trim(0); }

}  // namespace velto
