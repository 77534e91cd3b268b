#pragma once

#include <memory>

#include "MacAmbervaleKit/media/IMediaStreamEngine.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"

namespace velto {

// A capture engine as the agent server, the session router and automations
// see one: the engine names viewers by their address, the interface by the
// connection, and this turns one into the other. Lives on the main actor,
// like the engine.
class SimulatorStreamEngineAdapter final : public IMediaStreamEngine {
public:
    explicit SimulatorStreamEngineAdapter(std::shared_ptr<SimulatorStreamEngine> engine);

    boost::asio::awaitable<void> setTarget(AmbervaleStreamTarget target) override;
    // Input reaches the engine once the media port routes it; until then
    // each event is logged as dropped.
    void handleTouchEvent(const AmbervaleTouchEvent& event) override;
    void handleTouchEvent(const AmbervaleTouchEvent& event, const std::optional<std::string>& teammate) override;
    AmbervaleStreamTarget currentTarget() const override { return engine_->currentTarget(); }
    void focusDevice(const std::string& name, const std::optional<std::string>& udid) override;
    void resetTarget() override { engine_->resetTarget(); }
    std::optional<std::string> preferredDeviceUDID() const override { return engine_->preferredSimulatorUDID(); }
    std::int64_t frameWidth() const override { return engine_->frameWidth(); }
    std::int64_t frameHeight() const override { return engine_->frameHeight(); }
    AmbervaleInputGeometry inputGeometry() const override { return engine_->inputGeometry(); }

    void start() override { engine_->start(); }
    void stop() override { engine_->stop(); }
    bool isCapturing() const override { return engine_->isCapturing(); }
    void setSessionLabel(const std::string& label) override { engine_->setSessionLabel(label); }

    std::size_t viewerCount() const override { return engine_->viewerCount(); }
    bool hasViewer(const IMediaViewerConnection& viewer) const override;
    ViewerNegotiation viewerNegotiation(const IMediaViewerConnection& viewer) const override;
    bool attachViewer(Viewer viewer) override;
    void detachViewer(const IMediaViewerConnection& viewer, bool cancel) override;
    void restoreViewerModes(ViewerNegotiation negotiation, const IMediaViewerConnection& viewer) override;

    void setCapacityProvider(CapacityProvider provider) override { engine_->setCapacityProvider(std::move(provider)); }
    void setOnPermissionChange(PermissionChange handler) override { engine_->setOnPermissionChange(std::move(handler)); }
    void setOnViewerCountChange(ViewerCountChange handler) override {
        engine_->setOnViewerCountChange(std::move(handler));
    }
    void setTargetRequestHandler(TargetRequest handler) override;
    void setForeignInputHandler(ForeignInput handler) override;

    const std::shared_ptr<SimulatorStreamEngine>& engine() const { return engine_; }

private:
    // The engine names viewers by address; the router's hooks want the
    // connection itself, which only a held viewer can give.
    Viewer heldViewer(SimulatorStreamEngine::ViewerKey key) const;

    std::shared_ptr<SimulatorStreamEngine> engine_;
};

}  // namespace velto
