#pragma once

#include <map>

#include "MacAmbervaleKit/media/IMediaSessionRouter.hpp"

namespace velto {

// The session router of a host that captures nothing yet: sessions are kept
// under their media target keys with the fallback under "default", the
// ceiling and the target refusals apply as they will with capture, and every
// session's engine is a NoCaptureStreamEngine that sends no frames. It has no
// viewers, so retire removes any session but the default and the fallback.
class NoCaptureMediaSessionRouter final : public IMediaSessionRouter {
public:
    explicit NoCaptureMediaSessionRouter(std::size_t sessionCeiling = 4);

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

    Session& ensureSession(const std::string& key, const AmbervaleStreamTarget& target);
    void refuseAtCeiling() const;
    std::string sessionsText() const;

    std::size_t sessionCeiling_;
    std::map<std::string, Session> sessions_;
    std::string defaultKey_ = "default";
    std::shared_ptr<IMediaStreamEngine> fallbackEngine_;
};

}  // namespace velto
