#include "MacAmbervaleKit/media/SimulatorStreamEngineAdapter.hpp"

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"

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
    AmbervaleFileLogger::logLine("automation input " + event.type + " dropped: the capture engine applies no input yet",
                                 "media");
}

void SimulatorStreamEngineAdapter::focusDevice(const std::string& name, const std::optional<std::string>& udid) {
    engine_->focusDevice(name, udid);
}

}  // namespace velto
