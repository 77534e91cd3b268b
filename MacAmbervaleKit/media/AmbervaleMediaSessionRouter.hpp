#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <map>

#include "MacAmbervaleKit/media/IMediaSessionRouter.hpp"

namespace velto {

// Decides which capture session each media viewer watches. Sessions are
// kept under their media target keys, one engine each; new connections go
// to the default session, "streamTarget" moves a viewer to another one
// (making it when the key names a device), and the session and viewer
// ceilings are answered with refusals that say what stayed as it was. An
// unwatched default stops capturing while another session exists, and a
// session nobody has watched for 45 s is retired at the next attach or move.
//
// Lives on the main actor. Make it with std::make_shared: the callbacks it
// installs on engines hold it without owning it.
class AmbervaleMediaSessionRouter final : public IMediaSessionRouter,
                                          public std::enable_shared_from_this<AmbervaleMediaSessionRouter> {
public:
    using EngineFactory = std::function<std::shared_ptr<IMediaStreamEngine>()>;

    static constexpr std::size_t kSessionCeiling = 4;
    static constexpr std::size_t kViewerCeiling = 5;
    static constexpr auto kIdleRetirement = std::chrono::seconds(45);

    // mainActor: where the router runs its follow-up tasks; clock: the idle
    // marks; makeEngine: a new engine for each session the router starts.
    AmbervaleMediaSessionRouter(boost::asio::any_io_executor mainActor, Clock& clock, EngineFactory makeEngine,
                                std::size_t sessionCeiling = kSessionCeiling,
                                std::size_t viewerCeiling = kViewerCeiling);

    // Told after makeDefault has changed the default.
    std::function<void(const std::string& key, const AmbervaleStreamTarget& target)> onDefaultChange;

    void installFallback(const std::string& key, std::shared_ptr<IMediaStreamEngine> engine,
                         const AmbervaleStreamTarget& target) override;
    void setForeignInputHandler(ForeignInputHandler handler) override;
    void setOnPermissionChange(PermissionChange handler) override { onPermissionChange_ = std::move(handler); }
    void setOnRefusal(RefusalHandler handler) override { onRefusal_ = std::move(handler); }

    std::string defaultKey() const override { return defaultKey_; }
    std::size_t sessionCount() const override { return sessions_.size(); }
    std::size_t sessionCeiling() const override { return sessionCeiling_; }
    std::size_t viewerCeiling() const override { return viewerCeiling_; }
    std::optional<MediaSessionRef> session(const std::string& key) const override;
    std::vector<MediaSessionRef> sortedSessions() const override;
    std::vector<std::string> sortedKeys() const;
    std::shared_ptr<IMediaStreamEngine> defaultEngine() const override;
    bool defaultIsFallback() const override;

    void attachViewer(IMediaStreamEngine::Viewer viewer) override;
    boost::asio::awaitable<MediaSessionRef> makeDefault(AmbervaleStreamTarget target,
                                                        std::optional<std::string> label) override;
    void resetDefaultToFallback() override;
    bool retire(const std::string& key) override;
    void stopAll() override;

    // What an engine reports through the hooks the router installs; public
    // so that the hooks, which hold the router weakly, can reach them.
    void handleStreamTarget(const IMediaStreamEngine::Viewer& viewer, const std::string& key);

    // Viewers of one peer each session serves at most, so one address never
    // fills a session; the host's own viewers (no peer) aside.
    static constexpr std::size_t kViewersPerPeer = 2;
    void engineViewerCountChanged(const IMediaStreamEngine& engine, std::int64_t count);

private:
    using Viewer = IMediaStreamEngine::Viewer;

    void wireEngine(const std::shared_ptr<IMediaStreamEngine>& engine);
    boost::asio::awaitable<MediaSessionRef> ensureSession(std::string key, AmbervaleStreamTarget target, bool focus);
    MediaSessionRef startSession(const std::string& key, const AmbervaleStreamTarget& target);
    [[noreturn]] void refuseAtCeiling();
    void moveViewer(const Viewer& viewer, const std::string& from, const std::string& to);
    void sendRefusal(const AmbervaleStreamRefusal& refusal, const Viewer& viewer);
    // The refusal for a viewer that may not join the session's engine: its
    // peer's viewers there are at their ceiling, or its proof does not reach
    // the session's target.
    std::optional<AmbervaleStreamRefusal> peerRefusal(const Viewer& viewer, const MediaSessionRef& session);
    void viewerLeft(const Viewer& viewer);
    void retireIdleSessions(Clock::TimePoint now);
    void suspendDefaultIfIdle();
    // Stops an engine after its session has left the table, so nothing it
    // reports while stopping finds the session.
    static void stopEngine(const std::shared_ptr<IMediaStreamEngine>& engine);
    std::string sessionsText() const;

    boost::asio::any_io_executor mainActor_;
    Clock& clock_;
    EngineFactory makeEngine_;
    std::size_t sessionCeiling_;
    std::size_t viewerCeiling_;
    std::map<std::string, MediaSessionRef> sessions_;
    // Where "streamTarget" moved each viewer; a viewer never moved has none.
    std::map<const IMediaViewerConnection*, std::string> connectionSession_;
    // Every viewer that came from a peer, for the per-peer ceiling.
    std::vector<std::weak_ptr<IMediaViewerConnection>> peerViewers_;
    std::string defaultKey_ = "default";
    std::shared_ptr<IMediaStreamEngine> fallbackEngine_;
    ForeignInputHandler foreignInputHandler_;
    PermissionChange onPermissionChange_;
    RefusalHandler onRefusal_;
};

}  // namespace velto
