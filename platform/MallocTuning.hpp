#pragma once

namespace velto {

// How the C allocator hands memory back to the system. Called once at the
// start of each program's main, before any thread starts.
class MallocTuning {
public:
    // glibc returns the free top of a thread's arena to the system as soon as
    // it passes 128 KiB. A relay or stream thread that allocates and frees one
    // 64 KiB message after another then gives its pages back and faults them
    // in again for every message: the tunnel's uplink ran at 14 MB/s, a sixth
    // of what it does with the pages kept. Keeping up to kKeptFreeBytes free
    // per arena, and serving blocks below kMappedBlockBytes from the arenas,
    // ends that churn at a bounded cost in resident memory.
    static void keepFreedMemory();

    static constexpr int kKeptFreeBytes = 16 * 1024 * 1024;
    static constexpr int kMappedBlockBytes = 4 * 1024 * 1024;
};

}  // namespace velto
