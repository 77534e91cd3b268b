#pragma once

#include <map>

#include "MacAmbervaleKit/media/IMediaSessionRouter.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"

namespace velto {

// The session router of a host whose viewers are not admitted yet: sessions
// are kept under their media target keys with the fallback under "default",
// the ceiling and the target refusals apply, and every session's engine is a
// capture engine made from the given environment. It has no viewers, so
// retire removes any session but the default and the fallback.
class NoCaptureMediaSessionRouter final : public IMediaSessionRouter {
public:
    explicit NoCaptureMediaSessionRouter(SimulatorStreamEngine::Environment engineEnvironment,
                                         std::size_t sessionCeiling = 4);

    void installFallback(const std::string& key, std::shared_ptr<IMediaStreamEngine> engine,
                         const AmbervaleStreamTarget& target) override;
    std::string defaultKey() const override { return defaultKey_; }
    std::size_t sessionCount() const override { return sessions_.size(); }
    std::size_t sessionCeiling() const override { return sessionCeiling_; }
    std::optional<MediaSessionRef> session(const std::string& key) const override;
    std::shared_ptr<IMediaStreamEngine> defaultEngine() const override;
    bool defaultIsFallback() const override;
    boost::asio::awaitable<MediaSessionRef> makeDefault(AmbervaleStreamTarget target,
                                                        std::optional<std::string> label) override;
    void resetDefaultToFallback() override;
    void retire(const std::string& key) override;
    void stopAll() override;

private:
    struct Session {
        AmbervaleStreamTarget target;
        std::shared_ptr<IMediaStreamEngine> engine;
    };

    // The target of the session under that key, made (and pointed at the
    // target) when there is none.
    boost::asio::awaitable<AmbervaleStreamTarget> ensureSession(std::string key, AmbervaleStreamTarget target);
    void refuseAtCeiling() const;
    std::string sessionsText() const;

    SimulatorStreamEngine::Environment engineEnvironment_;
    std::size_t sessionCeiling_;
    std::map<std::string, Session> sessions_;
    std::string defaultKey_ = "default";
    std::shared_ptr<IMediaStreamEngine> fallbackEngine_;
};

}  // namespace velto
