#pragma once

// g++ 12 needs <utility> ahead of the Asio headers.
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/IScreenCaptureStream.hpp"

namespace velto {

// The sink of one running capture stream. Samples arrive on the stream's
// thread; only the newest waits, and one drain on the main actor at a time
// hands them on, so a slow main actor costs frames, never memory, and the
// stream never waits for it. It knows its receiver only by the two calls
// below, which hold the receiver weakly: a sample that arrives after the
// receiver is gone is dropped.
class SimulatorStreamOutput : public std::enable_shared_from_this<SimulatorStreamOutput> {
public:
    // Both are called on the main actor.
    struct Receiver {
        std::function<void(ScreenCaptureSample sample)> sample;
        std::function<void(const Error& error)> stopped;
    };

    SimulatorStreamOutput(Receiver receiver, boost::asio::any_io_executor mainActor);

    // The stream's thread: keeps the sample as the newest and schedules a
    // drain unless one is scheduled already.
    void didOutputSample(ScreenCaptureSample sample);
    // The stream's thread: the stream ended by itself.
    void didStopWithError(const Error& error);
    // The main actor: hands waiting samples on until none waits.
    void drainPendingSamples();

    // Puts the newer sample in a one-sample slot. A status without pixels
    // only says nothing changed since the last picture, so it never
    // displaces a picture still waiting there: on a still screen that
    // picture would be the last one for good.
    static void keepNewest(std::optional<ScreenCaptureSample>& slot, ScreenCaptureSample newer);

private:
    std::optional<ScreenCaptureSample> takePendingSample();

    const Receiver receiver_;
    const boost::asio::any_io_executor mainActor_;
    std::mutex lock_;
    std::optional<ScreenCaptureSample> pendingSample_;
    bool drainScheduled_ = false;
};

}  // namespace velto
