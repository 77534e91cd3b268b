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

    // Hands the free memory of every arena back to the system. The kept
    // free bytes above and the arenas of threads that ended stay with the
    // process otherwise: after a burst of clients, each on its own thread,
    // the host kept hundreds of MiB it no longer used. Called when the last
    // client of a burst has left; it takes milliseconds, so never per request.
    static void giveBackFreedMemory();

    // glibc gives every thread that allocates while the others hold their
    // arenas an arena of its own, up to eight per core, and an arena's free
    // memory stays with it. With one thread per SSH connection, 64 clients
    // moving files left the host at 440 MiB once they had gone; two arenas
    // left it at its idle size (bench/memory). MALLOC_ARENA_MAX, when set,
    // still decides.
    static constexpr int kArenas = 2;
    static constexpr int kKeptFreeBytes = 16 * 1024 * 1024;
    static constexpr int kMappedBlockBytes = 4 * 1024 * 1024;
};

}  // namespace velto
