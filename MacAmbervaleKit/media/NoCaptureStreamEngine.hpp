#pragma once

#include "MacAmbervaleKit/media/IMediaStreamEngine.hpp"

namespace velto {

// An engine that keeps a session's target and preferred simulator but
// captures nothing, so the target bookkeeping of the agent port works on a
// host whose capture is not wired in. Its frames are 0 × 0.
class NoCaptureStreamEngine final : public IMediaStreamEngine {
public:
    AmbervaleStreamTarget currentTarget() const override;
    void focusDevice(const std::string& name, const std::optional<std::string>& udid) override;
    void setTarget(const AmbervaleStreamTarget& target) override;
    void resetTarget() override;
    std::optional<std::string> preferredDeviceUDID() const override { return preferredDeviceUDID_; }
    std::int64_t frameWidth() const override { return 0; }
    std::int64_t frameHeight() const override { return 0; }
    // No frames, so no picture to map from: points land on the simulator's
    // own screen, only clamped.
    AmbervaleInputGeometry inputGeometry() const override { return AmbervaleInputGeometry::zero(); }
    // Nothing is captured, so there is no window to send a scroll to.
    void handleTouchEvent(const AmbervaleTouchEvent&) override {}

private:
    bool holdsMacShare() const;

    AmbervaleStreamTarget target_ = AmbervaleStreamTarget::simulator(std::nullopt);
    std::optional<std::string> preferredDeviceName_;
    std::optional<std::string> preferredDeviceUDID_;
};

}  // namespace velto
