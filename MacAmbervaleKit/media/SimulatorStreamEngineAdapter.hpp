#pragma once

#include <memory>

#include "MacAmbervaleKit/media/IMediaStreamEngine.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"

namespace velto {

// A capture engine as the agent server, the session router and automations
// see one. The engine keeps its state in plain fields named as the rest of
// the media code knows them (frameWidth, preferredDeviceUDID), which the
// interface's accessors of the same names cannot share a class with; this
// forwards to it instead. Lives on the main actor, like the engine.
class SimulatorStreamEngineAdapter final : public IMediaStreamEngine {
public:
    explicit SimulatorStreamEngineAdapter(std::shared_ptr<SimulatorStreamEngine> engine);

    boost::asio::awaitable<void> setTarget(AmbervaleStreamTarget target) override;
    // Input reaches the engine once the media port routes it; until then
    // each event is logged as dropped.
    void handleTouchEvent(const AmbervaleTouchEvent& event) override;
    AmbervaleStreamTarget currentTarget() const override { return engine_->currentTarget(); }
    void focusDevice(const std::string& name, const std::optional<std::string>& udid) override;
    void resetTarget() override { engine_->resetTarget(); }
    std::optional<std::string> preferredDeviceUDID() const override { return engine_->preferredDeviceUDID; }
    std::int64_t frameWidth() const override { return engine_->frameWidth; }
    std::int64_t frameHeight() const override { return engine_->frameHeight; }
    AmbervaleInputGeometry inputGeometry() const override { return engine_->inputGeometry(); }

    const std::shared_ptr<SimulatorStreamEngine>& engine() const { return engine_; }

private:
    std::shared_ptr<SimulatorStreamEngine> engine_;
};

}  // namespace velto
