#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/media/MediaHTTPRequest.hpp"
#include "MacAmbervaleKit/media/MediaHTTPResponse.hpp"
#include "platform/IUserDefaults.hpp"

namespace velto {

// Decides what the loopback media HTTP bridge does with one request head:
// answer it at once, or hand it to one of the three routes. Admission comes
// first, in this order:
//   1. a head that does not parse, or whose echoed values (Origin,
//      Access-Control-Request-Headers) hold a control character: 400;
//   2. a Host other than 127.0.0.1, localhost or [::1] (optionally with the
//      bridge's port): 403, so a page on a rebound name never gets in;
//   3. an Origin not in the allow-list: 403. A request without Origin that a
//      browser marks as cross-site (image and script tags) is judged by the
//      origin of its Referer instead, and refused without one; tools and
//      native clients send neither header and are admitted.
// Refusals are logged at most once per 2 s each for hosts and origins, so a
// hostile page cannot flood the log.
class MediaHTTPRouter {
public:
    struct Answer {
        MediaHTTPResponse response;
    };
    struct OpenStream {
        std::optional<std::string> origin;
        std::optional<std::string> tier;
        std::optional<std::string> target;
    };
    struct ServeSessions {
        std::optional<std::string> origin;
        std::optional<std::string> view;
    };
    struct ServeShot {
        std::optional<std::string> origin;
        std::optional<std::string> udid;
    };
    using Route = std::variant<Answer, OpenStream, ServeSessions, ServeShot>;

    static constexpr Clock::Duration kRejectLogInterval = std::chrono::seconds(2);

    // `bridgePort` is the port the bridge is bound to (a Host header may name
    // it); the allow-list is read from `defaults` at every check.
    MediaHTTPRouter(Clock& clock, std::shared_ptr<const IUserDefaults> defaults, std::uint16_t bridgePort);

    // `peer`: the connection's peer as PeerProofs names it.
    Route routeMediaHTTPRequest(std::string_view head, const std::string& peer);

    // The effective allow-list; the built-in one when nothing usable is stored.
    std::vector<std::string> allowedOrigins() const;
    bool isOriginAllowed(const std::optional<std::string>& origin) const;

    static MediaHTTPResponse badRequest();

private:
    std::optional<Route> refusal(const MediaHTTPRequest& request, const std::string& peer);
    bool isLoopbackHost(const std::optional<std::string>& host) const;
    bool isAdmittedWithoutOrigin(const MediaHTTPRequest& request) const;
    void logRejectedOrigin(const std::string& origin, const std::string& path);
    void logRejectedHost(const std::string& host, const std::string& path);
    void logRejectedPeer(const std::string& peer, const std::string& path);
    bool mayLogRejection(std::optional<Clock::TimePoint>& last);
    static MediaHTTPResponse preflight(const MediaHTTPRequest& request, const std::optional<std::string>& origin);

    Clock& clock_;
    std::shared_ptr<const IUserDefaults> defaults_;
    std::uint16_t bridgePort_;
    std::optional<Clock::TimePoint> lastRejectLogAt_;
    std::optional<Clock::TimePoint> lastHostRejectLogAt_;
    std::optional<Clock::TimePoint> lastPeerRejectLogAt_;
};

}  // namespace velto
