#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/IX11EventPoster.hpp"

namespace velto {

// Keeps what it is asked to post and warp, in call order, for tests. Posts
// succeed unless `deliver` is set false; `trusted` answers isTrusted.
class RecordingX11EventPoster final : public IX11EventPoster {
public:
    // One call: a posted event with its route, or a warp (no event).
    struct Call {
        std::optional<SynthesizedInputEvent> event;
        std::optional<SynthesizedInputDelivery> delivery;
        std::optional<std::pair<double, double>> warp;
    };
    // A batch given to prepare, and how many events had been posted then.
    struct Preparation {
        std::vector<SynthesizedInputEvent> events;
        std::size_t postedBefore = 0;
    };

    bool isTrusted() override;
    void prepare(const std::vector<SynthesizedInputEvent>& events) override;
    bool post(const SynthesizedInputEvent& event, const SynthesizedInputDelivery& delivery) override;
    void warpPointer(double x, double y) override;

    std::vector<Call> calls() const;
    // The posted events alone, in order.
    std::vector<SynthesizedInputEvent> events() const;
    std::vector<Preparation> preparations() const;
    void clear();
    // Blocks until at least `count` events were posted, or `limit` passed;
    // answers whether they were. For work posted later by a timer.
    bool waitForEvents(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

    bool trusted = true;
    bool deliver = true;

private:
    // Posted events so far; the caller holds the mutex.
    std::size_t eventCount() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable posted_;
    std::vector<Call> calls_;
    std::vector<Preparation> preparations_;
};

}  // namespace velto
