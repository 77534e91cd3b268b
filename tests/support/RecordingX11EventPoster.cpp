#include "support/RecordingX11EventPoster.hpp"

#include <algorithm>

namespace velto {

bool RecordingX11EventPoster::isTrusted() {
    std::lock_guard lock(mutex_);
    return trusted;
}

void RecordingX11EventPoster::prepare(const std::vector<SynthesizedInputEvent>& events) {
    std::lock_guard lock(mutex_);
    preparations_.push_back(Preparation{events, eventCount()});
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

std::vector<RecordingX11EventPoster::Preparation> RecordingX11EventPoster::preparations() const {
    std::lock_guard lock(mutex_);
    return preparations_;
}

bool RecordingX11EventPoster::waitForEvents(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, limit, [&] { return eventCount() >= count; });
}

void RecordingX11EventPoster::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    preparations_.clear();
}

std::size_t RecordingX11EventPoster::eventCount() const {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [](const Call& c) { return c.event; }));
}

}  // namespace velto
