#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "protocol/wire/AmbervaleTouchEvent.hpp"

namespace velto {

class IMediaViewerConnection;
namespace test {
struct StreamEnginePeer;
}

// The input events that wait their turn, in arrival order, each with the
// viewer that sent it (none for the engine's other callers). The room is
// bounded: a viewer's pointer moves coalesce to its newest, and past the
// bound new events are dropped and counted, so memory stays flat and input
// stops soon after its sender does. Main actor only.
class ViewerInputQueue {
public:
    using ViewerKey = const IMediaViewerConnection*;

    static constexpr std::size_t kMaxQueuedInput = 256;

    // Queues an event; answers true when nothing drains the queue yet, so
    // the caller starts the one task that does (see takeNext).
    bool push(AmbervaleTouchEvent event, ViewerKey viewer);
    // The next event to handle; none ends the draining task.
    std::optional<AmbervaleTouchEvent> takeNext();
    // Drops the events a viewer sent that still wait (it left or moved).
    void dropFrom(ViewerKey viewer);
    std::uint64_t droppedCount() const { return droppedEvents_; }

private:
    friend struct test::StreamEnginePeer;

    struct QueuedInput {
        AmbervaleTouchEvent event;
        ViewerKey viewer = nullptr;
    };

    std::deque<QueuedInput> queue_;
    bool draining_ = false;
    std::uint64_t droppedEvents_ = 0;
};

}  // namespace velto
