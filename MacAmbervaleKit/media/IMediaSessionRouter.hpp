#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/media/IMediaStreamEngine.hpp"
#include "protocol/wire/AmbervaleStreamRefusal.hpp"
#include "protocol/wire/AmbervaleStreamTarget.hpp"

namespace velto {

// One capture session as its callers see it: a snapshot of the router's
// entry, with the key it is stored under and the target it was asked to show.
struct MediaSessionRef {
    std::string key;
    AmbervaleStreamTarget target;
    // The engine that serves the session.
    std::shared_ptr<IMediaStreamEngine> engine = nullptr;
    // The engine's viewers as the router last recorded them.
    std::int64_t viewerCount = 0;
    // When the last viewer left; none while it has viewers.
    std::optional<Clock::TimePoint> idleSince;
};

// Sorts the sessions in place: the one under defaultKey first, then the
// others by key in plain text order.
void sortMediaSessionsDefaultFirst(std::vector<MediaSessionRef>& sessions, const std::string& defaultKey);

// The capture sessions keyed by media target key, as the agent server, the
// device side and the input channel use them. Everything runs on the main
// actor; only makeDefault suspends.
class IMediaSessionRouter {
public:
    using ForeignInputHandler = IMediaStreamEngine::ForeignInput;
    using PermissionChange = IMediaStreamEngine::PermissionChange;
    using RefusalHandler = std::function<void(const AmbervaleStreamRefusal& refusal)>;

    virtual ~IMediaSessionRouter() = default;

    // Makes the engine the fallback and the default session under the key.
    virtual void installFallback(const std::string& key, std::shared_ptr<IMediaStreamEngine> engine,
                                 const AmbervaleStreamTarget& target) = 0;
    // Given to every session's engine, now and later: input a viewer sent
    // for a simulator other than its session's.
    virtual void setForeignInputHandler(ForeignInputHandler handler) = 0;
    // Told of every engine's screen-capture permission reports.
    virtual void setOnPermissionChange(PermissionChange handler) = 0;
    // Told of every refusal the router makes.
    virtual void setOnRefusal(RefusalHandler handler) = 0;

    virtual std::string defaultKey() const = 0;
    virtual std::size_t sessionCount() const = 0;
    virtual std::size_t sessionCeiling() const = 0;
    virtual std::size_t viewerCeiling() const = 0;
    virtual std::optional<MediaSessionRef> session(const std::string& key) const = 0;
    // Every session, the default first, then by key.
    virtual std::vector<MediaSessionRef> sortedSessions() const = 0;
    // The default session's engine, else the fallback engine, else none.
    virtual std::shared_ptr<IMediaStreamEngine> defaultEngine() const = 0;
    virtual bool defaultIsFallback() const = 0;

    // Gives a new media-port connection to its session, or closes it when no
    // session exists.
    virtual void attachViewer(IMediaStreamEngine::Viewer viewer) = 0;
    // Makes the target's session the default, starting one when needed.
    // Throws a StreamRefusalError for a target that names no simulator,
    // window or display, and at the session ceiling; nothing changes then.
    virtual boost::asio::awaitable<MediaSessionRef> makeDefault(AmbervaleStreamTarget target,
                                                                std::optional<std::string> label) = 0;
    virtual void resetDefaultToFallback() = 0;
    // Stops and forgets the session, unless it is the default, has viewers,
    // or runs the fallback engine; answers whether it did.
    virtual bool retire(const std::string& key) = 0;
    // Stops and forgets every session; the default key and the fallback
    // engine are kept for the next installFallback.
    virtual void stopAll() = 0;
};

}  // namespace velto
