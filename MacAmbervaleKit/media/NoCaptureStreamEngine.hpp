#pragma once

#include "MacAmbervaleKit/media/IMediaStreamEngine.hpp"

namespace velto {

// An engine that keeps a session's target and preferred simulator but
// captures nothing, so the target bookkeeping of the agent port and played
// back automations work on a host whose capture is not wired in. It refuses
// the targets a capturing engine refuses and logs each switch the way one
// does ("mac.stream.setTarget kind=… window=… display=…"). Its frames are
// 0 × 0.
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
    // Nothing is captured, so there is nothing to apply input to: each
    // event is logged as dropped.
    void handleTouchEvent(const AmbervaleTouchEvent& event) override;

private:
    bool holdsMacShare() const;

    AmbervaleStreamTarget target_ = AmbervaleStreamTarget::simulator(std::nullopt);
    std::optional<std::string> preferredDeviceName_;
    std::optional<std::string> preferredDeviceUDID_;
};

}  // namespace velto
