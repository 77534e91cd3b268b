#include "support/FakeScreenCaptureStream.hpp"

#include <utility>

namespace velto {

void FakeScreenCaptureStream::start(ScreenCaptureConfiguration configuration, ScreenCaptureHandlers handlers,
                                    Completion completion) {
    std::unique_lock lock(mutex_);
    configuration_ = configuration;
    if (startFailure) {
        const Error failure = *startFailure;
        lock.unlock();
        completion(std::make_exception_ptr(failure));
        return;
    }
    handlers_ = std::move(handlers);
    if (holdStart) {
        heldCompletion_ = std::move(completion);
        return;
    }
    running_ = true;
    lock.unlock();
    completion(nullptr);
}

bool FakeScreenCaptureStream::finishStart(std::optional<Error> failure) {
    std::unique_lock lock(mutex_);
    if (!heldCompletion_) return false;
    Completion completion = std::exchange(heldCompletion_, nullptr);
    running_ = !failure;
    lock.unlock();
    completion(failure ? std::make_exception_ptr(*failure) : nullptr);
    return true;
}

void FakeScreenCaptureStream::stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    ++stopCount_;
}

void FakeScreenCaptureStream::deliverNextFrame() {
    std::lock_guard lock(mutex_);
    ++nextFrameRequests_;
}

void FakeScreenCaptureStream::targetBounds(BoundsCompletion completion) {
    std::unique_lock lock(mutex_);
    const std::optional<ScreenCaptureRect> answer = running_ ? bounds : std::nullopt;
    lock.unlock();
    completion(answer, nullptr);
}

bool FakeScreenCaptureStream::deliver(ScreenCaptureSample sample) {
    std::unique_lock lock(mutex_);
    if (!running_ || !handlers_.onSample) return false;
    auto onSample = handlers_.onSample;
    lock.unlock();
    onSample(std::move(sample));
    return true;
}

bool FakeScreenCaptureStream::playFrame(ScreenCaptureSample sample) {
    sample.status = ScreenCaptureFrameStatus::complete;
    return deliver(std::move(sample));
}

bool FakeScreenCaptureStream::playFrame(int width, int height, std::uint8_t red, std::uint8_t green,
                                        std::uint8_t blue) {
    return deliver(solidSample(width, height, red, green, blue));
}

bool FakeScreenCaptureStream::playIdle() {
    ScreenCaptureSample sample;
    sample.status = ScreenCaptureFrameStatus::idle;
    sample.timestamp = std::chrono::steady_clock::now();
    return deliver(std::move(sample));
}

bool FakeScreenCaptureStream::playStop(const Error& error) {
    std::unique_lock lock(mutex_);
    if (!running_) return false;
    running_ = false;
    auto onStop = handlers_.onStop;
    lock.unlock();
    if (onStop) onStop(error);
    return true;
}

ScreenCaptureSample FakeScreenCaptureStream::solidSample(int width, int height, std::uint8_t red,
                                                         std::uint8_t green, std::uint8_t blue) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(stride * static_cast<std::size_t>(height));
    for (std::size_t at = 0; at < pixels->size(); at += 4) {
        (*pixels)[at] = blue;
        (*pixels)[at + 1] = green;
        (*pixels)[at + 2] = red;
        (*pixels)[at + 3] = 0xff;
    }
    ScreenCaptureSample sample;
    sample.status = ScreenCaptureFrameStatus::complete;
    sample.timestamp = std::chrono::steady_clock::now();
    sample.width = width;
    sample.height = height;
    sample.stride = stride;
    // The pointer aliases the vector, which lives as long as the sample's pixels.
    sample.bgrx = std::shared_ptr<const std::uint8_t>(pixels, pixels->data());
    return sample;
}

std::optional<ScreenCaptureConfiguration> FakeScreenCaptureStream::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

bool FakeScreenCaptureStream::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int FakeScreenCaptureStream::stopCount() const {
    std::lock_guard lock(mutex_);
    return stopCount_;
}

int FakeScreenCaptureStream::nextFrameRequests() const {
    std::lock_guard lock(mutex_);
    return nextFrameRequests_;
}

}  // namespace velto
