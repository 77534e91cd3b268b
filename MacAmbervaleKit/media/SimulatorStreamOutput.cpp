#include "MacAmbervaleKit/media/SimulatorStreamOutput.hpp"

#include <boost/asio/post.hpp>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"

namespace velto {

SimulatorStreamOutput::SimulatorStreamOutput(Receiver receiver, boost::asio::any_io_executor mainActor)
    : receiver_(std::move(receiver)), mainActor_(std::move(mainActor)) {}

void SimulatorStreamOutput::didOutputSample(ScreenCaptureSample sample) {
    {
        std::lock_guard guard(lock_);
        keepNewest(pendingSample_, std::move(sample));
        if (drainScheduled_) return;
        drainScheduled_ = true;
    }
    boost::asio::post(mainActor_, [self = shared_from_this()] { self->drainPendingSamples(); });
}

void SimulatorStreamOutput::keepNewest(std::optional<ScreenCaptureSample>& slot, ScreenCaptureSample newer) {
    const bool holdsPicture = slot && slot->status == ScreenCaptureFrameStatus::complete;
    if (holdsPicture && newer.status != ScreenCaptureFrameStatus::complete) return;
    slot = std::move(newer);
}

void SimulatorStreamOutput::didStopWithError(const Error& error) {
    AmbervaleFileLogger::logLine("capture stopped: " + error.message(), "media");
    boost::asio::post(mainActor_, [self = shared_from_this(), error] { self->receiver_.stopped(error); });
}

std::optional<ScreenCaptureSample> SimulatorStreamOutput::takePendingSample() {
    std::lock_guard guard(lock_);
    std::optional<ScreenCaptureSample> sample = std::move(pendingSample_);
    pendingSample_.reset();
    if (!sample) drainScheduled_ = false;
    return sample;
}

void SimulatorStreamOutput::drainPendingSamples() {
    while (auto sample = takePendingSample()) receiver_.sample(std::move(*sample));
}

}  // namespace velto
