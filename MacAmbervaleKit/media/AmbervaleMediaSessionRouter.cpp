#include "MacAmbervaleKit/media/AmbervaleMediaSessionRouter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>

#include "MacAmbervaleKit/core/QuietMemoryTrim.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/media/StreamRefusalError.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/AmbervaleMediaTargetKey.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;

AmbervaleStreamRefusal sessionRefusal(std::string_view code, std::string message,
                               std::optional<std::int64_t> limit = std::nullopt,
                               std::optional<std::int64_t> active = std::nullopt) {
    return AmbervaleStreamRefusal{std::string(AmbervaleStreamRefusal::kMessageType), std::string(code),
                                  std::move(message), limit, active};
}

std::int64_t count(std::size_t value) { return static_cast<std::int64_t>(value); }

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

std::optional<std::int64_t> positiveNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
    return value;
}

// The target a normalised key names when no session holds it yet; "default"
// names none.
std::optional<AmbervaleStreamTarget> targetFromKey(const std::string& key) {
    const std::string_view text = key;
    if (text.starts_with(AmbervaleMediaTargetKey::simulatorPrefix)) {
        const auto udid = text.substr(AmbervaleMediaTargetKey::simulatorPrefix.size());
        if (udid.empty()) return std::nullopt;
        return AmbervaleStreamTarget::simulator(std::string(udid));
    }
    if (text.starts_with(AmbervaleMediaTargetKey::windowPrefix)) {
        const auto id = positiveNumber(text.substr(AmbervaleMediaTargetKey::windowPrefix.size()));
        if (!id) return std::nullopt;
        return AmbervaleStreamTarget::window(*id);
    }
    if (text.starts_with(AmbervaleMediaTargetKey::displayPrefix)) {
        const auto id = positiveNumber(text.substr(AmbervaleMediaTargetKey::displayPrefix.size()));
        if (!id) return std::nullopt;
        return AmbervaleStreamTarget::display(*id);
    }
    return std::nullopt;
}

// Points the engine at the target. Never fails: a target the engine cannot
// show leaves the session as it was, which the log says.
asio::awaitable<void> applyTarget(AmbervaleStreamTarget target, std::shared_ptr<IMediaStreamEngine> engine) {
    const std::string kind = UnicodeText::lowercased(target.kind);
    if (kind == AmbervaleStreamTarget::kSimulator) {
        engine->focusDevice(target.label.value_or(""), target.udid);
        co_return;
    }
    if (kind != AmbervaleStreamTarget::kWindow && kind != AmbervaleStreamTarget::kDisplay) {
        logMedia("media session unknown kind " + target.kind);
        co_return;
    }
    std::optional<std::string> failure;
    try {
        co_await engine->setTarget(target);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) logMedia("media session target failed kind=" + target.kind + ": " + *failure);
}

// The identifier a "reused" line names: the udid, else the window id.
std::string identifierText(const AmbervaleStreamTarget& target) {
    if (target.udid) return *target.udid;
    if (target.windowID) return std::to_string(*target.windowID);
    return "-";
}

}  // namespace

void sortMediaSessionsDefaultFirst(std::vector<MediaSessionRef>& sessions, const std::string& defaultKey) {
    std::sort(sessions.begin(), sessions.end(), [&](const MediaSessionRef& a, const MediaSessionRef& b) {
        const bool aDefault = a.key == defaultKey;
        const bool bDefault = b.key == defaultKey;
        if (aDefault != bDefault) return aDefault;
        return a.key < b.key;
    });
}

AmbervaleMediaSessionRouter::AmbervaleMediaSessionRouter(asio::any_io_executor mainActor, Clock& clock,
                                                         EngineFactory makeEngine, std::size_t sessionCeiling,
                                                         std::size_t viewerCeiling)
    : mainActor_(std::move(mainActor)),
      clock_(clock),
      makeEngine_(std::move(makeEngine)),
      sessionCeiling_(sessionCeiling),
      viewerCeiling_(viewerCeiling) {}

// ---- Reading the table -----------------------------------------------------

std::optional<MediaSessionRef> AmbervaleMediaSessionRouter::session(const std::string& key) const {
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return std::nullopt;
    return found->second;
}

std::vector<MediaSessionRef> AmbervaleMediaSessionRouter::sortedSessions() const {
    std::vector<MediaSessionRef> sorted;
    sorted.reserve(sessions_.size());
    for (const auto& [key, session] : sessions_) sorted.push_back(session);
    sortMediaSessionsDefaultFirst(sorted, defaultKey_);
    return sorted;
}

std::vector<std::string> AmbervaleMediaSessionRouter::sortedKeys() const {
    std::vector<std::string> keys;
    for (const auto& session : sortedSessions()) keys.push_back(session.key);
    return keys;
}

std::shared_ptr<IMediaStreamEngine> AmbervaleMediaSessionRouter::defaultEngine() const {
    auto found = sessions_.find(defaultKey_);
    return found != sessions_.end() ? found->second.engine : fallbackEngine_;
}

bool AmbervaleMediaSessionRouter::defaultIsFallback() const {
    auto found = sessions_.find(defaultKey_);
    return fallbackEngine_ && found != sessions_.end() && found->second.engine == fallbackEngine_;
}

std::string AmbervaleMediaSessionRouter::sessionsText() const {
    return "sessions=" + std::to_string(sessions_.size()) + "/" + std::to_string(sessionCeiling_);
}

// ---- Engines ---------------------------------------------------------------

// Every hook holds the router (and, where it reads it, the engine) weakly:
// router and engines never keep each other alive.
void AmbervaleMediaSessionRouter::wireEngine(const std::shared_ptr<IMediaStreamEngine>& engine) {
    const std::weak_ptr<AmbervaleMediaSessionRouter> weakRouter = weak_from_this();
    const std::weak_ptr<IMediaStreamEngine> weakEngine = engine;
    engine->setForeignInputHandler(foreignInputHandler_);
    engine->setCapacityProvider([weakRouter, weakEngine]() -> std::pair<std::int64_t, std::int64_t> {
        auto router = weakRouter.lock();
        auto held = weakEngine.lock();
        if (!router || !held) return {0, count(kViewerCeiling)};
        return {count(held->viewerCount()), count(router->viewerCeiling_)};
    });
    engine->setOnPermissionChange([weakRouter](bool granted, const std::string& message) {
        auto router = weakRouter.lock();
        if (router && router->onPermissionChange_) router->onPermissionChange_(granted, message);
    });
    engine->setOnViewerCountChange([weakRouter, weakEngine](std::int64_t viewers) {
        auto router = weakRouter.lock();
        auto held = weakEngine.lock();
        if (router && held) router->engineViewerCountChanged(*held, viewers);
    });
    engine->setTargetRequestHandler([weakRouter](const Viewer& viewer, const std::string& key) {
        if (auto router = weakRouter.lock()) router->handleStreamTarget(viewer, key);
    });
}

void AmbervaleMediaSessionRouter::installFallback(const std::string& key, std::shared_ptr<IMediaStreamEngine> engine,
                                                  const AmbervaleStreamTarget& target) {
    fallbackEngine_ = engine;
    engine->setSessionLabel(key);
    wireEngine(engine);
    sessions_[key] = MediaSessionRef{key, target, std::move(engine), 0, std::nullopt};
    defaultKey_ = key;
}

void AmbervaleMediaSessionRouter::setForeignInputHandler(ForeignInputHandler handler) {
    foreignInputHandler_ = std::move(handler);
    for (const auto& [key, session] : sessions_) session.engine->setForeignInputHandler(foreignInputHandler_);
}

void AmbervaleMediaSessionRouter::engineViewerCountChanged(const IMediaStreamEngine& engine, std::int64_t viewers) {
    for (auto& [key, session] : sessions_) {
        if (session.engine.get() != &engine) continue;
        session.viewerCount = viewers;
        if (viewers != 0 || key == defaultKey_) {
            session.idleSince.reset();
        } else {
            session.idleSince = clock_.now();
        }
        return;
    }
}

void AmbervaleMediaSessionRouter::stopEngine(const std::shared_ptr<IMediaStreamEngine>& engine) { engine->stop(); }

// ---- Viewers ---------------------------------------------------------------

void AmbervaleMediaSessionRouter::attachViewer(Viewer viewer) {
    auto link = connectionSession_.find(viewer.get());
    const std::string lookupKey = link != connectionSession_.end() ? link->second : defaultKey_;
    auto found = sessions_.find(lookupKey);
    if (found == sessions_.end()) found = sessions_.find(defaultKey_);
    if (found == sessions_.end()) {
        logMedia("media viewer dropped: no capture session available");
        viewer->cancel();
        return;
    }
    const std::string key = found->first;
    const auto engine = found->second.engine;
    if (auto refused = peerRefusal(viewer, found->second)) {
        sendRefusal(*refused, viewer);
        return;
    }
    if (!viewer->shareKey().empty()) peerViewers_.push_back(viewer);
    if (lookupKey == defaultKey_ && !engine->isCapturing()) engine->start();
    if (engine->attachViewer(viewer)) {
        if (auto entry = sessions_.find(key); entry != sessions_.end()) {
            entry->second.viewerCount = count(engine->viewerCount());
            entry->second.idleSince.reset();
        }
    } else {
        connectionSession_.erase(viewer.get());
    }
    retireIdleSessions(clock_.now());
}

void AmbervaleMediaSessionRouter::handleStreamTarget(const Viewer& viewer, const std::string& key) {
    auto link = connectionSession_.find(viewer.get());
    const std::string current = link != connectionSession_.end() ? link->second : defaultKey_;
    if (key == current) return;
    auto held = sessions_.find(current);
    if (held == sessions_.end() || !held->second.engine->hasViewer(*viewer)) {
        sendRefusal(sessionRefusal(AmbervaleStreamRefusal::kUnknownTarget,
                            "streamTarget: this viewer is not owned by session " + current +
                                ". Reconnect and send streamTarget again."),
                    viewer);
        return;
    }
    if (sessions_.contains(key)) {
        moveViewer(viewer, current, key);
        return;
    }
    const auto target = targetFromKey(key);
    if (!target) {
        sendRefusal(sessionRefusal(AmbervaleStreamRefusal::kUnknownTarget,
                            "streamTarget: no capture session for \"" + key +
                                "\" and it does not name a device (sim:<udid>, win:<id>, disp:<id>). Still "
                                "streaming session " +
                                current + ".",
                            count(sessionCeiling_), count(sessions_.size())),
                    viewer);
        return;
    }
    std::shared_ptr<IMediaStreamEngine> engine;
    try {
        engine = startSession(key, *target).engine;
    } catch (const StreamRefusalError& refused) {
        sendRefusal(refused.refusal(), viewer);
        return;
    } catch (const std::exception& error) {
        logMedia("streamTarget create failed for " + key + ": " + error.what());
        return;
    }
    moveViewer(viewer, current, key);
    // The viewer is moved at once; finding the target may take a while and
    // must not hold its stream.
    asio::co_spawn(
        mainActor_,
        [engine, target = *target]() -> asio::awaitable<void> {
            if (!engine->isCapturing()) engine->start();
            co_await applyTarget(target, engine);
        },
        asio::detached);
}

void AmbervaleMediaSessionRouter::moveViewer(const Viewer& viewer, const std::string& from, const std::string& to) {
    auto source = sessions_.find(from);
    auto destination = sessions_.find(to);
    if (source == sessions_.end() || destination == sessions_.end()) return;
    const auto sourceEngine = source->second.engine;
    const auto destinationEngine = destination->second.engine;
    const auto viewers = count(destinationEngine->viewerCount());
    if (viewers >= count(viewerCeiling_)) {
        sendRefusal(sessionRefusal(AmbervaleStreamRefusal::kViewerCeiling,
                            "streamTarget: session " + to + " already has " + std::to_string(viewers) +
                                " viewers (limit " + std::to_string(viewerCeiling_) + "). Still streaming session " +
                                from + ".",
                            count(viewerCeiling_), viewers),
                    viewer);
        return;
    }
    if (auto refused = peerRefusal(viewer, destination->second)) {
        refused->message = "streamTarget: " + refused->message + " Still streaming session " + from + ".";
        sendRefusal(*refused, viewer);
        return;
    }
    const auto negotiation = sourceEngine->viewerNegotiation(*viewer);
    sourceEngine->detachViewer(*viewer, false);
    if (auto entry = sessions_.find(from); entry != sessions_.end()) {
        entry->second.viewerCount = count(sourceEngine->viewerCount());
        entry->second.idleSince = entry->second.viewerCount == 0 ? std::optional(clock_.now()) : std::nullopt;
    }
    connectionSession_[viewer.get()] = to;
    if (!destinationEngine->attachViewer(viewer)) {
        connectionSession_[viewer.get()] = from;
        return;
    }
    destinationEngine->restoreViewerModes(negotiation, *viewer);
    const auto watching = count(destinationEngine->viewerCount());
    if (auto entry = sessions_.find(to); entry != sessions_.end()) {
        entry->second.viewerCount = watching;
        entry->second.idleSince.reset();
    }
    logMedia("media viewer moved " + from + " \xE2\x86\x92 " + to + " (session viewers=" + std::to_string(watching) +
             " codec=" + (negotiation.wantsH264 ? "h264" : "jpeg") + ")");
    retireIdleSessions(clock_.now());
}

// The viewer hears why; one that an earlier move brought here is let go once
// it has, since its session can no longer be trusted to be what it asked for.
void AmbervaleMediaSessionRouter::sendRefusal(const AmbervaleStreamRefusal& refused, const Viewer& viewer) {
    if (onRefusal_) onRefusal_(refused);
    std::shared_ptr<const Bytes> payload;
    try {
        payload = std::make_shared<const Bytes>(bytesFrom(writeCompactJSON(refused.toJSON())));
    } catch (const std::exception&) {
        return;
    }
    const std::weak_ptr<AmbervaleMediaSessionRouter> weak = weak_from_this();
    viewer->send(std::move(payload), [weak, viewer, executor = mainActor_](const std::optional<std::string>&) {
        asio::post(executor, [weak, viewer] {
            if (auto router = weak.lock()) router->viewerLeft(viewer);
        });
    });
}

std::optional<AmbervaleStreamRefusal> AmbervaleMediaSessionRouter::peerRefusal(const Viewer& viewer,
                                                                              const MediaSessionRef& session) {
    if (viewer->peer().empty()) return std::nullopt;
    const std::string share = viewer->shareKey();
    if (!viewer->mayWatch(session.target.kind)) {
        return sessionRefusal(AmbervaleStreamRefusal::kUnauthenticated,
                       "The sign-in of this address does not reach session " + session.key +
                           " (a " + session.target.kind + "). Nothing was changed.");
    }
    std::erase_if(peerViewers_, [](const auto& held) { return held.expired(); });
    std::int64_t watching = 0;
    for (const auto& held : peerViewers_) {
        const auto other = held.lock();
        if (other && other != viewer && other->shareKey() == share && session.engine->hasViewer(*other)) ++watching;
    }
    if (watching < count(kViewersPerPeer)) return std::nullopt;
    return sessionRefusal(AmbervaleStreamRefusal::kViewerCeiling,
                   "This address already watches session " + session.key + " with " + std::to_string(watching) +
                       " viewers (limit " + std::to_string(kViewersPerPeer) + " per address). Close one first.",
                   count(kViewersPerPeer), watching);
}

void AmbervaleMediaSessionRouter::viewerLeft(const Viewer& viewer) {
    auto link = connectionSession_.find(viewer.get());
    if (link == connectionSession_.end()) return;
    const std::string key = link->second;
    connectionSession_.erase(link);
    QuietMemoryTrim::shared().noteLoadEnded();
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return;
    const auto engine = found->second.engine;
    if (engine->hasViewer(*viewer)) engine->detachViewer(*viewer, true);
    if (auto entry = sessions_.find(key); entry != sessions_.end()) {
        entry->second.viewerCount = count(engine->viewerCount());
        if (entry->second.viewerCount == 0 && key != defaultKey_) entry->second.idleSince = clock_.now();
    }
    retireIdleSessions(clock_.now());
}

// ---- Sessions --------------------------------------------------------------

[[noreturn]] void AmbervaleMediaSessionRouter::refuseAtCeiling() {
    auto refused = sessionRefusal(AmbervaleStreamRefusal::kSessionCeiling,
                           "This Mac Ambervale is already capturing " + std::to_string(sessions_.size()) +
                               " targets (limit " + std::to_string(sessionCeiling_) +
                               "). Stop a session first \xE2\x80\x94 the running streams were not changed.",
                           count(sessionCeiling_), count(sessions_.size()));
    if (onRefusal_) onRefusal_(refused);
    throw StreamRefusalError(std::move(refused));
}

MediaSessionRef AmbervaleMediaSessionRouter::startSession(const std::string& key, const AmbervaleStreamTarget& target) {
    if (auto found = sessions_.find(key); found != sessions_.end()) return found->second;
    if (sessions_.size() >= sessionCeiling_) refuseAtCeiling();
    auto engine = makeEngine_();
    engine->setSessionLabel(key);
    wireEngine(engine);
    MediaSessionRef made{key, target, engine, 0, std::nullopt};
    sessions_[key] = made;
    engine->start();
    logMedia("media session started " + key + " kind=" + target.kind + " label=" + target.label.value_or("-") + " (" +
             sessionsText() + ")");
    return made;
}

// The table is read again after every wait: other requests and viewers may
// have changed it meanwhile.
asio::awaitable<MediaSessionRef> AmbervaleMediaSessionRouter::ensureSession(std::string key,
                                                                           AmbervaleStreamTarget target, bool focus) {
    if (auto found = sessions_.find(key); found != sessions_.end()) {
        found->second.idleSince.reset();
        const MediaSessionRef taken = found->second;
        if (taken.target == target) co_return taken;
        if (focus && key == defaultKey_ && defaultIsFallback()) {
            co_await applyTarget(target, taken.engine);
            if (auto still = sessions_.find(key); still != sessions_.end()) still->second.target = target;
        } else {
            logMedia("media session " + key + " reused; target kept as " + taken.target.kind + "/" +
                     identifierText(taken.target));
        }
        auto now = sessions_.find(key);
        co_return now != sessions_.end() ? now->second : taken;
    }
    if (sessions_.size() >= sessionCeiling_) refuseAtCeiling();
    const MediaSessionRef made = startSession(key, target);
    if (!made.engine->isCapturing()) made.engine->start();
    co_await applyTarget(target, made.engine);
    auto now = sessions_.find(key);
    co_return now != sessions_.end() ? now->second : made;
}

asio::awaitable<MediaSessionRef> AmbervaleMediaSessionRouter::makeDefault(AmbervaleStreamTarget target,
                                                                         std::optional<std::string> label) {
    const auto valid = validatedTarget(std::move(target), label);
    if (!valid) {
        throw StreamRefusalError(sessionRefusal(AmbervaleStreamRefusal::kUnknownTarget,
                                         "simulators.focus/mac.stream.setTarget needs a device UDID, a window ID "
                                         "or a display ID to start a capture session. Nothing was changed."));
    }
    const std::string key = *AmbervaleMediaTargetKey::key(*valid);
    const MediaSessionRef made = co_await ensureSession(key, *valid, true);
    const std::string old = std::exchange(defaultKey_, key);
    made.engine->setSessionLabel(key);
    if (old != key) retire(old);
    if (onDefaultChange) onDefaultChange(key, *valid);
    logMedia("media session default \xE2\x86\x92 " + key + " (" + sessionsText() + ")");
    co_return made;
}

void AmbervaleMediaSessionRouter::resetDefaultToFallback() {
    if (!fallbackEngine_ || defaultIsFallback()) return;
    const std::string old = std::exchange(defaultKey_, std::string(AmbervaleMediaTargetKey::defaultKey));
    if (!sessions_.contains(defaultKey_)) {
        fallbackEngine_->setSessionLabel(defaultKey_);
        wireEngine(fallbackEngine_);
        sessions_[defaultKey_] = MediaSessionRef{defaultKey_, fallbackEngine_->currentTarget(), fallbackEngine_,
                                                 count(fallbackEngine_->viewerCount()), std::nullopt};
    }
    logMedia("media session default reset to fallback (was " + old + ", sessions=" +
             std::to_string(sessions_.size()) + ")");
}

bool AmbervaleMediaSessionRouter::retire(const std::string& key) {
    auto found = sessions_.find(key);
    if (key == defaultKey_ || found == sessions_.end() || found->second.engine->viewerCount() > 0 ||
        found->second.engine == fallbackEngine_) {
        return false;
    }
    const auto engine = found->second.engine;
    sessions_.erase(found);
    std::erase_if(connectionSession_, [&](const auto& link) { return link.second == key; });
    stopEngine(engine);
    logMedia("media session retired " + key + " (no viewers, " + sessionsText() + ")");
    return true;
}

void AmbervaleMediaSessionRouter::retireIdleSessions(Clock::TimePoint now) {
    suspendDefaultIfIdle();
    std::vector<std::string> due;
    for (const auto& [key, session] : sessions_) {
        if (key == defaultKey_ || session.viewerCount != 0 || !session.idleSince) continue;
        if (now - *session.idleSince >= kIdleRetirement) due.push_back(key);
    }
    for (const auto& key : due) {
        auto found = sessions_.find(key);
        const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - *found->second.idleSince);
        const auto engine = found->second.engine;
        sessions_.erase(found);
        stopEngine(engine);
        logMedia("media session retired " + key + " (idle " + std::to_string(idle.count()) + "s, " + sessionsText() +
                 ")");
    }
}

void AmbervaleMediaSessionRouter::suspendDefaultIfIdle() {
    if (sessions_.size() < 2) return;
    auto found = sessions_.find(defaultKey_);
    if (found == sessions_.end()) return;
    const auto& engine = found->second.engine;
    if (engine->viewerCount() != 0 || !engine->isCapturing()) return;
    engine->stop();
    logMedia("media session default: capture suspended (0 viewers, " + std::to_string(sessions_.size()) +
             " sessions alive)");
}

void AmbervaleMediaSessionRouter::stopAll() {
    auto stopped = std::exchange(sessions_, {});
    connectionSession_.clear();
    for (const auto& [key, session] : stopped) stopEngine(session.engine);
}

}  // namespace velto
