#include "MacAmbervaleKit/media/ViewerInputQueue.hpp"

#include <algorithm>

namespace velto {

bool ViewerInputQueue::push(AmbervaleTouchEvent event, ViewerKey viewer, std::optional<std::string> teammate) {
    if (event.type == "move" || event.type == "hover") {
        const auto last = std::find_if(queue_.rbegin(), queue_.rend(), [&](const QueuedInput& queued) {
            return queued.viewer == viewer && queued.teammate == teammate;
        });
        if (last != queue_.rend() && last->event.type == event.type) {
            last->event = std::move(event);
            return false;
        }
    }
    if (queue_.size() >= kMaxQueuedInput) {
        ++droppedEvents_;
        return false;
    }
    queue_.push_back(QueuedInput{std::move(event), viewer, std::move(teammate)});
    if (draining_) return false;
    draining_ = true;
    return true;
}

std::optional<ViewerInputQueue::QueuedInput> ViewerInputQueue::takeNext() {
    if (queue_.empty()) {
        draining_ = false;
        return std::nullopt;
    }
    QueuedInput next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

void ViewerInputQueue::dropFrom(ViewerKey viewer) {
    std::erase_if(queue_, [viewer](const QueuedInput& queued) { return queued.viewer == viewer; });
}

}  // namespace velto
