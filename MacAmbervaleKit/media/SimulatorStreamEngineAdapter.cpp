#include "MacAmbervaleKit/media/SimulatorStreamEngineAdapter.hpp"

namespace velto {

SimulatorStreamEngineAdapter::SimulatorStreamEngineAdapter(std::shared_ptr<SimulatorStreamEngine> engine)
    : engine_(std::move(engine)) {}

boost::asio::awaitable<void> SimulatorStreamEngineAdapter::setTarget(AmbervaleStreamTarget target) {
    // The engine may be asked to stop meanwhile; it stays alive for the switch.
    // The target is passed named: g++ 12 may destroy a moved-from temporary
    // argument of a coroutine twice.
    const auto engine = engine_;
    co_await engine->setTarget(target);
}

void SimulatorStreamEngineAdapter::handleTouchEvent(const AmbervaleTouchEvent& event) {
    engine_->handleTouchEvent(event);
}

void SimulatorStreamEngineAdapter::handleTouchEvent(const AmbervaleTouchEvent& event,
                                                    const std::optional<std::string>& teammate) {
    engine_->handleTouchEvent(event, nullptr, teammate);
}

void SimulatorStreamEngineAdapter::focusDevice(const std::string& name, const std::optional<std::string>& udid) {
    engine_->focusDevice(name, udid);
}

bool SimulatorStreamEngineAdapter::hasViewer(const IMediaViewerConnection& viewer) const {
    return engine_->hasViewer(&viewer);
}

IMediaStreamEngine::ViewerNegotiation SimulatorStreamEngineAdapter::viewerNegotiation(
    const IMediaViewerConnection& viewer) const {
    const auto negotiated = engine_->viewerNegotiation(&viewer);
    return ViewerNegotiation{negotiated.wantsH264, negotiated.understandsStatus};
}

bool SimulatorStreamEngineAdapter::attachViewer(Viewer viewer) { return engine_->attachViewer(viewer); }

void SimulatorStreamEngineAdapter::detachViewer(const IMediaViewerConnection& viewer, bool cancel) {
    engine_->detachViewer(&viewer, cancel);
}

void SimulatorStreamEngineAdapter::restoreViewerModes(ViewerNegotiation negotiation,
                                                      const IMediaViewerConnection& viewer) {
    engine_->restoreViewerModes({negotiation.wantsH264, negotiation.understandsStatus}, &viewer);
}

void SimulatorStreamEngineAdapter::setTargetRequestHandler(TargetRequest handler) {
    if (!handler) {
        engine_->setTargetRequestHandler(nullptr);
        return;
    }
    const std::weak_ptr<SimulatorStreamEngine> weak = engine_;
    engine_->setTargetRequestHandler([weak, handler = std::move(handler)](SimulatorStreamEngine::ViewerKey key,
                                                                          const std::string& targetKey) {
        auto engine = weak.lock();
        if (!engine) return;
        SimulatorStreamEngineAdapter view(engine);
        if (auto viewer = view.heldViewer(key)) handler(viewer, targetKey);
    });
}

void SimulatorStreamEngineAdapter::setForeignInputHandler(ForeignInput handler) {
    if (!handler) {
        engine_->setForeignInputHandler(nullptr);
        return;
    }
    const std::weak_ptr<SimulatorStreamEngine> weak = engine_;
    engine_->setForeignInputHandler([weak, handler = std::move(handler)](
                                        const AmbervaleTouchEvent& event, SimulatorStreamEngine::ViewerKey key,
                                        const std::string& udid) {
        auto engine = weak.lock();
        if (!engine) return;
        SimulatorStreamEngineAdapter view(engine);
        if (auto viewer = view.heldViewer(key)) handler(event, viewer, udid);
    });
}

IMediaStreamEngine::Viewer SimulatorStreamEngineAdapter::heldViewer(SimulatorStreamEngine::ViewerKey key) const {
    return engine_->viewerConnection(key);
}

}  // namespace velto
