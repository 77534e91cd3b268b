#include "platform/RecordingX11EventPoster.hpp"

namespace velto {

bool RecordingX11EventPoster::isTrusted() {
    std::lock_guard lock(mutex_);
    return trusted;
}

bool RecordingX11EventPoster::post(const SynthesizedInputEvent& event, const SynthesizedInputDelivery& delivery) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{event, delivery, std::nullopt});
    posted_.notify_all();
    return deliver;
}

void RecordingX11EventPoster::warpPointer(double x, double y) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{std::nullopt, std::nullopt, std::pair{x, y}});
}

std::vector<RecordingX11EventPoster::Call> RecordingX11EventPoster::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<SynthesizedInputEvent> RecordingX11EventPoster::events() const {
    std::lock_guard lock(mutex_);
    std::vector<SynthesizedInputEvent> events;
    for (const Call& call : calls_) {
        if (call.event) events.push_back(*call.event);
    }
    return events;
}

bool RecordingX11EventPoster::waitForEvents(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, limit, [&] {
        std::size_t events = 0;
        for (const Call& call : calls_) events += call.event ? 1 : 0;
        return events >= count;
    });
}

void RecordingX11EventPoster::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace velto
