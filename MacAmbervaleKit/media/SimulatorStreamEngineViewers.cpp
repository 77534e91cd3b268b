// The viewer side of the engine. No viewer is admitted yet: the media port
// brings admission, delivery and the adaptive tiers, and fills these in.
// Until then a frame has no one to go to and the tier stays where it is.
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"

namespace velto {

void SimulatorStreamEngine::perfTick() {}

void SimulatorStreamEngine::resetPerfWindow() {}

void SimulatorStreamEngine::fanOutFrame(const std::optional<Bytes>&, const std::optional<Bytes>&) {}

void SimulatorStreamEngine::sendToViewer(const Bytes&, ViewerKey, bool) {}

}  // namespace velto
