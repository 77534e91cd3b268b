#include "MacAmbervaleKit/media/StreamCapture.hpp"

#include "MacAmbervaleKit/media/SimulatorStreamOutput.hpp"

namespace velto {

StreamCapture::~StreamCapture() {
    stopWatchdog();
    if (stream_) stream_->stop();
}

void StreamCapture::adopt(std::unique_ptr<IScreenCaptureStream> stream, std::shared_ptr<SimulatorStreamOutput> output,
                          int framesPerSecond) {
    stream_ = std::move(stream);
    output_ = std::move(output);
    activeFPS_ = framesPerSecond;
}

void StreamCapture::stopStream() {
    if (stream_) stream_->stop();
    stream_.reset();
    output_.reset();
    activeWindowID_.reset();
    activeFPS_.reset();
}

void StreamCapture::requestNextFrame() {
    if (stream_) stream_->deliverNextFrame();
}

void StreamCapture::keepWatchdog(std::stop_source watchdog) {
    stopWatchdog();
    watchdog_ = std::move(watchdog);
}

void StreamCapture::stopWatchdog() {
    if (watchdog_) watchdog_->request_stop();
    watchdog_.reset();
}

std::optional<bool> StreamCapture::joinStartUnderWay(const std::string& reason, bool force) {
    if (!starting_) {
        starting_ = true;
        return std::nullopt;
    }
    const bool merged = force || (pendingRestart_ && pendingRestart_->force);
    pendingRestart_ = Restart{reason, merged};
    return merged;
}

std::optional<StreamCapture::Restart> StreamCapture::nextRestart() {
    std::optional<Restart> next = std::move(pendingRestart_);
    pendingRestart_.reset();
    if (!next) starting_ = false;
    return next;
}

void StreamCapture::resetPermission() { blocked_ = reportedWorking_ = reportedBlocked_ = false; }

bool StreamCapture::noteRefused() {
    blocked_ = true;
    if (reportedBlocked_) return false;
    reportedBlocked_ = true;
    reportedWorking_ = false;
    return true;
}

bool StreamCapture::noteWorking() {
    if (reportedWorking_) return false;
    reportedWorking_ = true;
    reportedBlocked_ = false;
    return true;
}

std::shared_ptr<const ShareableContent> StreamCapture::recentContent(Clock::TimePoint now) const {
    if (content_ && contentReadAt_ && now - *contentReadAt_ < kContentCacheLifetime) return content_;
    return nullptr;
}

void StreamCapture::keepContent(std::shared_ptr<const ShareableContent> content, Clock::TimePoint now) {
    content_ = std::move(content);
    contentReadAt_ = now;
}

void StreamCapture::forgetContent() {
    content_.reset();
    contentReadAt_.reset();
}

bool StreamCapture::missingWindowLogDue(Clock::TimePoint now) {
    if (now - missingWindowLoggedAt_ <= kMissingWindowLogInterval) return false;
    missingWindowLoggedAt_ = now;
    return true;
}

}  // namespace velto
