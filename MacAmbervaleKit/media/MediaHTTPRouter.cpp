#include "MacAmbervaleKit/media/MediaHTTPRouter.hpp"

#include <algorithm>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaHTTPOrigins.hpp"

namespace velto {
namespace {

constexpr const char* kHelpText =
    "try /media/h264.sse[?tier=quality][&target=sim:<udid>], /media/shot.png[?udid=<udid>] or "
    "/media/sessions[?view=capacity]\n";

std::string trimmedOrigin(const std::string& origin) {
    const auto first = origin.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return origin.substr(first, origin.find_last_not_of(" \t\r\n") - first + 1);
}

// "scheme://authority" of an absolute URL, or none.
std::optional<std::string> originOfURL(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0) return std::nullopt;
    const auto end = url.find_first_of("/?#", scheme + 3);
    if (end == scheme + 3) return std::nullopt;
    return url.substr(0, end);
}

MediaHTTPResponse forbidden(std::string body) {
    return MediaHTTPResponse::text(403, std::move(body), {{"Vary", "Origin"}});
}

}  // namespace

MediaHTTPRouter::MediaHTTPRouter(Clock& clock, std::shared_ptr<const IUserDefaults> defaults,
                                 std::uint16_t bridgePort)
    : clock_(clock), defaults_(std::move(defaults)), bridgePort_(bridgePort) {}

MediaHTTPResponse MediaHTTPRouter::badRequest() { return MediaHTTPResponse::text(400, "bad request\n"); }

std::vector<std::string> MediaHTTPRouter::allowedOrigins() const {
    return AmbervaleMediaHTTPOrigins::allowedOrigins(*defaults_);
}

bool MediaHTTPRouter::isOriginAllowed(const std::optional<std::string>& origin) const {
    if (!origin || trimmedOrigin(*origin).empty()) return true;
    const auto allowed = allowedOrigins();
    return std::find(allowed.begin(), allowed.end(), AmbervaleMediaHTTPOrigins::normalizeOrigin(*origin)) !=
           allowed.end();
}

MediaHTTPRouter::Route MediaHTTPRouter::routeMediaHTTPRequest(std::string_view head, const std::string& peer) {
    const auto request = parseRequest(head);
    if (!request) return Answer{badRequest()};
    if (auto refused = refusal(*request, peer)) return *refused;
    const auto origin = request->header("origin");
    if (request->method == "OPTIONS") return Answer{preflight(*request, origin)};
    if (request->method != "GET") return Answer{MediaHTTPResponse::text(405, "use GET\n", corsHeaders(origin))};
    if (request->path == "/media/h264.sse") {
        return OpenStream{origin, queryValue(request->query, "tier"), queryValue(request->query, "target")};
    }
    if (request->path == "/media/sessions") return ServeSessions{origin, queryValue(request->query, "view")};
    if (request->path == "/media/shot.png") return ServeShot{origin, queryValue(request->query, "udid")};
    return Answer{MediaHTTPResponse::text(404, kHelpText, corsHeaders(origin))};
}

std::optional<MediaHTTPRouter::Route> MediaHTTPRouter::refusal(const MediaHTTPRequest& request,
                                                              const std::string& peer) {
    for (const char* echoed : {"origin", "access-control-request-headers"}) {
        const auto value = request.header(echoed);
        if (value && holdsControlCharacter(*value)) return Answer{badRequest()};
    }
    if (peer != PeerProofs::kOwnerPeer) {
        logRejectedPeer(peer, request.path);
        return Answer{forbidden("origin not allowed\n")};
    }
    const auto host = request.header("host");
    if (!isLoopbackHost(host)) {
        logRejectedHost(host.value_or(""), request.path);
        return Answer{forbidden("host not allowed\n")};
    }
    const auto origin = request.header("origin");
    if (!isOriginAllowed(origin)) {
        logRejectedOrigin(*origin, request.path);
        return Answer{forbidden("origin not allowed\n")};
    }
    if (origin && !trimmedOrigin(*origin).empty()) return std::nullopt;
    if (!isAdmittedWithoutOrigin(request)) {
        const auto referer = request.header("referer");
        logRejectedOrigin(referer ? originOfURL(*referer).value_or("") : "", request.path);
        return Answer{forbidden("origin not allowed\n")};
    }
    return std::nullopt;
}

bool MediaHTTPRouter::isLoopbackHost(const std::optional<std::string>& host) const {
    if (!host) return false;
    std::string name = AmbervaleMediaHTTPOrigins::normalizeOrigin(*host);
    const std::string portSuffix = ":" + std::to_string(bridgePort_);
    if (name.size() > portSuffix.size() && name.ends_with(portSuffix)) name.resize(name.size() - portSuffix.size());
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// Browsers mark every request with Sec-Fetch-Site; only "none" (typed or
// bookmarked) and "same-origin" carry no other site's intent. Anything
// cross-site without an Origin is an image or script tag of some page, which
// must come from an allowed page to start a screenshot or a viewer.
bool MediaHTTPRouter::isAdmittedWithoutOrigin(const MediaHTTPRequest& request) const {
    const auto site = request.header("sec-fetch-site");
    if (!site || *site == "none" || *site == "same-origin") return true;
    const auto referer = request.header("referer");
    if (!referer) return false;
    const auto refererOrigin = originOfURL(*referer);
    return refererOrigin && isOriginAllowed(*refererOrigin);
}

MediaHTTPResponse MediaHTTPRouter::preflight(const MediaHTTPRequest& request, const std::optional<std::string>& origin) {
    MediaHTTPResponse response{204, MediaHTTPResponse::reasonPhrase(204), corsHeaders(origin), {}, std::nullopt};
    response.headers["Access-Control-Allow-Methods"] = "GET, OPTIONS";
    response.headers["Access-Control-Allow-Headers"] = request.header("access-control-request-headers").value_or("*");
    response.headers["Access-Control-Max-Age"] = "600";
    if (request.header("access-control-request-private-network") == "true") {
        response.headers["Access-Control-Allow-Private-Network"] = "true";
    }
    return response;
}

bool MediaHTTPRouter::mayLogRejection(std::optional<Clock::TimePoint>& last) {
    const auto now = clock_.now();
    if (last && now - *last <= kRejectLogInterval) return false;
    last = now;
    return true;
}

void MediaHTTPRouter::logRejectedOrigin(const std::string& origin, const std::string& path) {
    if (!mayLogRejection(lastRejectLogAt_)) return;
    logMedia("media http 403 " + escapedForLog(path) + " origin=\"" + escapedForLog(origin) + "\" not in allowlist");
}

void MediaHTTPRouter::logRejectedPeer(const std::string& peer, const std::string& path) {
    if (!mayLogRejection(lastPeerRejectLogAt_)) return;
    logMedia("media http 403 " + escapedForLog(path) + " peer=\"" + escapedForLog(peer) +
             "\" is not one of the owner's processes");
}

void MediaHTTPRouter::logRejectedHost(const std::string& host, const std::string& path) {
    if (!mayLogRejection(lastHostRejectLogAt_)) return;
    logMedia("media http 403 " + escapedForLog(path) + " host=\"" + escapedForLog(host) + "\" not loopback");
}

}  // namespace velto
