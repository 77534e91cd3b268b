#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "protocol/wire/AmbervaleTouchEvent.hpp"

namespace velto {

class IMediaViewerConnection;
namespace test {
struct StreamEnginePeer;
}

// The input events that wait their turn, in arrival order, each with the
// viewer that sent it (none for the engine's other callers) and the party it
// was admitted for. The room is
// bounded: a viewer's pointer moves coalesce to its newest, and past the
// bound new events are dropped and counted, so memory stays flat and input
// stops soon after its sender does. Main actor only.
class ViewerInputQueue {
public:
    using ViewerKey = const IMediaViewerConnection*;

    static constexpr std::size_t kMaxQueuedInput = 256;

    struct QueuedInput {
        AmbervaleTouchEvent event;
        ViewerKey viewer = nullptr;
        // The teammate whose client sent the event, decided when it arrived;
        // none: the owner's, or the host's own.
        std::optional<std::string> teammate{};
    };

    // Queues an event; answers true when nothing drains the queue yet, so
    // the caller starts the one task that does (see takeNext).
    bool push(AmbervaleTouchEvent event, ViewerKey viewer, std::optional<std::string> teammate = std::nullopt);
    // The next event to handle; none ends the draining task.
    std::optional<QueuedInput> takeNext();
    // Drops the events a viewer sent that still wait (it left or moved).
    void dropFrom(ViewerKey viewer);
    std::uint64_t droppedCount() const { return droppedEvents_; }

private:
    friend struct test::StreamEnginePeer;

    std::deque<QueuedInput> queue_;
    bool draining_ = false;
    std::uint64_t droppedEvents_ = 0;
};

}  // namespace velto
