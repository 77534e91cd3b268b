#include "platform/MallocTuning.hpp"

#include <malloc.h>

namespace velto {

void MallocTuning::keepFreedMemory() {
    // Setting either value also fixes the other threshold glibc would move on
    // its own, so both are set together. A refusal (another allocator, as
    // under the sanitizers) leaves the defaults, which only cost speed.
    mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
    mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
}

}  // namespace velto
