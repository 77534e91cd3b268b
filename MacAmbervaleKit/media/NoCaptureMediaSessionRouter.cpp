#include "MacAmbervaleKit/media/NoCaptureMediaSessionRouter.hpp"

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngineAdapter.hpp"
#include "MacAmbervaleKit/media/StreamRefusalError.hpp"
#include "protocol/wire/AmbervaleMediaTargetKey.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

void logMedia(const std::string& message) { AmbervaleFileLogger::logLine(message, "media"); }

AmbervaleStreamRefusal refusal(std::string_view code, std::string message) {
    AmbervaleStreamRefusal refusal;
    refusal.type = AmbervaleStreamRefusal::kMessageType;
    refusal.code = code;
    refusal.message = std::move(message);
    return refusal;
}

// A copy of the target that can name a session, or none: a simulator needs a
// udid, a window or display an id of at least 1. An empty label takes the
// fallback label.
std::optional<AmbervaleStreamTarget> validatedTarget(AmbervaleStreamTarget target,
                                                     const std::optional<std::string>& fallbackLabel) {
    if (!target.label || target.label->empty()) target.label = fallbackLabel;
    const std::string kind = UnicodeText::lowercased(target.kind);
    const bool valid = (kind == AmbervaleStreamTarget::kSimulator && target.udid && !target.udid->empty()) ||
                       (kind == AmbervaleStreamTarget::kWindow && target.windowID.value_or(0) >= 1) ||
                       (kind == AmbervaleStreamTarget::kDisplay && target.displayID.value_or(0) >= 1);
    if (!valid) return std::nullopt;
    return target;
}

boost::asio::awaitable<void> applyTarget(AmbervaleStreamTarget target, std::shared_ptr<IMediaStreamEngine> engine) {
    const std::string kind = UnicodeText::lowercased(target.kind);
    if (kind == AmbervaleStreamTarget::kSimulator) {
        engine->focusDevice(target.label.value_or(""), target.udid);
    } else {
        co_await engine->setTarget(target);
    }
}

}  // namespace

NoCaptureMediaSessionRouter::NoCaptureMediaSessionRouter(SimulatorStreamEngine::Environment engineEnvironment,
                                                         std::size_t sessionCeiling)
    : engineEnvironment_(std::move(engineEnvironment)), sessionCeiling_(sessionCeiling) {}

void NoCaptureMediaSessionRouter::installFallback(const std::string& key, std::shared_ptr<IMediaStreamEngine> engine,
                                                  const AmbervaleStreamTarget& target) {
    fallbackEngine_ = engine;
    sessions_[key] = Session{target, std::move(engine)};
    defaultKey_ = key;
}

std::optional<MediaSessionRef> NoCaptureMediaSessionRouter::session(const std::string& key) const {
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return std::nullopt;
    return MediaSessionRef{key, found->second.target, found->second.engine};
}

std::shared_ptr<IMediaStreamEngine> NoCaptureMediaSessionRouter::defaultEngine() const {
    auto found = sessions_.find(defaultKey_);
    return found != sessions_.end() ? found->second.engine : fallbackEngine_;
}

bool NoCaptureMediaSessionRouter::defaultIsFallback() const {
    auto found = sessions_.find(defaultKey_);
    return fallbackEngine_ && found != sessions_.end() && found->second.engine == fallbackEngine_;
}

std::string NoCaptureMediaSessionRouter::sessionsText() const {
    return "sessions=" + std::to_string(sessions_.size()) + "/" + std::to_string(sessionCeiling_);
}

void NoCaptureMediaSessionRouter::refuseAtCeiling() const {
    throw StreamRefusalError(refusal(AmbervaleStreamRefusal::kSessionCeiling,
                                     "This Mac Ambervale is already capturing " + std::to_string(sessions_.size()) +
                                         " targets (limit " + std::to_string(sessionCeiling_) +
                                         "). Stop a session first — the running streams were not changed."));
}

// An existing session keeps its engine; the fallback session, while it is
// the default, follows the new target so the first focus needs no second
// session. A new session counts against the ceiling from the start, so a
// second request made while its engine looks for the target is refused; a
// target the engine refuses ends the session again.
boost::asio::awaitable<AmbervaleStreamTarget> NoCaptureMediaSessionRouter::ensureSession(
    std::string key, AmbervaleStreamTarget target) {
    if (auto found = sessions_.find(key); found != sessions_.end()) {
        if (found->second.target == target || key != defaultKey_ || !defaultIsFallback()) {
            co_return found->second.target;
        }
        const auto engine = found->second.engine;
        co_await applyTarget(target, engine);
        if (auto still = sessions_.find(key); still != sessions_.end() && still->second.engine == engine) {
            still->second.target = target;
        }
        co_return target;
    }
    if (sessions_.size() >= sessionCeiling_) refuseAtCeiling();
    const auto engine =
        std::make_shared<SimulatorStreamEngineAdapter>(SimulatorStreamEngine::create(engineEnvironment_));
    sessions_[key] = Session{target, engine};
    std::exception_ptr refused;
    try {
        co_await applyTarget(target, engine);
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        if (auto made = sessions_.find(key); made != sessions_.end() && made->second.engine == engine) {
            sessions_.erase(made);
        }
        std::rethrow_exception(refused);
    }
    logMedia("media session started " + key + " kind=" + target.kind + " label=" + target.label.value_or("-") +
             " (" + sessionsText() + ")");
    co_return target;
}

boost::asio::awaitable<MediaSessionRef> NoCaptureMediaSessionRouter::makeDefault(
    AmbervaleStreamTarget target, std::optional<std::string> label) {
    const auto valid = validatedTarget(std::move(target), label);
    if (!valid) {
        throw StreamRefusalError(refusal(AmbervaleStreamRefusal::kUnknownTarget,
                                         "simulators.focus/mac.stream.setTarget needs a device UDID, a window ID "
                                         "or a display ID to start a capture session. Nothing was changed."));
    }
    const std::string key = *AmbervaleMediaTargetKey::key(*valid);
    // g++ 12 mishandles a co_await inside a braced initialiser: awaited first.
    AmbervaleStreamTarget kept = co_await ensureSession(key, *valid);
    MediaSessionRef made{key, std::move(kept)};
    const std::string old = std::exchange(defaultKey_, key);
    if (old != key) retire(old);
    logMedia("media session default → " + key + " (" + sessionsText() + ")");
    co_return made;
}

void NoCaptureMediaSessionRouter::resetDefaultToFallback() {
    if (!fallbackEngine_ || defaultIsFallback()) return;
    const std::string old = std::exchange(defaultKey_, std::string(AmbervaleMediaTargetKey::defaultKey));
    if (!sessions_.contains(defaultKey_)) {
        sessions_[defaultKey_] = Session{fallbackEngine_->currentTarget(), fallbackEngine_};
    }
    logMedia("media session default reset to fallback (was " + old + ", sessions=" +
             std::to_string(sessions_.size()) + ")");
}

void NoCaptureMediaSessionRouter::retire(const std::string& key) {
    auto found = sessions_.find(key);
    if (key == defaultKey_ || found == sessions_.end() || found->second.engine == fallbackEngine_) return;
    sessions_.erase(found);
    logMedia("media session retired " + key + " (no viewers, " + sessionsText() + ")");
}

void NoCaptureMediaSessionRouter::stopAll() { sessions_.clear(); }

}  // namespace velto
