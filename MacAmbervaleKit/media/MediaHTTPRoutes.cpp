#include "MacAmbervaleKit/media/MediaHTTPRoutes.hpp"

#include <chrono>
#include <exception>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/media/MediaHTTPRequest.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto::MediaHTTPRoutes {
namespace {

using Failure = AmbervaleShotDeviceResolver::Failure;

std::string lowercasedRouteText(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool isBlank(const std::optional<std::string>& text) {
    return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

MediaHTTPResponse json(const Json& value, const std::optional<std::string>& origin) {
    MediaHTTPResponse response = MediaHTTPResponse::text(200, writeCompactJSON(value), corsHeaders(origin));
    response.contentType = "application/json";
    return response;
}

std::string firstLine(const std::string& body) {
    std::size_t at = 0;
    while (at < body.size()) {
        const auto end = body.find('\n', at);
        if (end != at) return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end + 1;
    }
    return {};
}

std::string sourceText(AmbervaleShotDeviceResolver::Source source) {
    return std::string(AmbervaleShotDeviceResolver::rawValue(source));
}

}  // namespace

MediaHTTPResponse serveSessions(const std::optional<std::string>& origin, const std::optional<std::string>& view,
                                const SessionProvider& sessions, const CapacityProvider& capacity) {
    if (lowercasedRouteText(view.value_or("")) == "capacity") {
        const auto report = capacity ? capacity() : std::nullopt;
        if (!report) {
            return MediaHTTPResponse::text(503, "capacity is not available on this Ambervale\n", corsHeaders(origin));
        }
        try {
            return json(report->toJSON(), origin);
        } catch (const std::exception&) {
            return MediaHTTPResponse::text(500, "could not encode capacity\n", corsHeaders(origin));
        }
    }
    try {
        Json list = Json::array();
        if (sessions) {
            for (const auto& info : sessions()) list.push_back(info.toJSON());
        }
        return json(list, origin);
    } catch (const std::exception&) {
        return MediaHTTPResponse::text(500, "could not encode sessions\n", corsHeaders(origin));
    }
}

MediaHTTPResponse shotFailureResponse(const Failure& failure, const std::optional<std::string>& origin) {
    switch (failure.kind()) {
        case Failure::Kind::requestedUnknown:
            return MediaHTTPResponse::text(404,
                                           "unknown simulator " + failure.udid() +
                                               ": not in `xcrun simctl list devices`\nrun `xcrun simctl list "
                                               "devices` to list the UDIDs this Mac knows\n",
                                           corsHeaders(origin));
        case Failure::Kind::requestedNotBooted:
            return MediaHTTPResponse::text(400,
                                           "simulator " + failure.udid() + " is " + failure.state() +
                                               ", not Booted\nboot it first: `xcrun simctl boot " + failure.udid() +
                                               "`\n",
                                           corsHeaders(origin));
        case Failure::Kind::noBootedDevice:
            break;
    }
    return MediaHTTPResponse::text(
        409, "no booted simulator on this Mac\nboot one (`xcrun simctl boot <udid>`) or pass ?udid=<udid>\n",
        corsHeaders(origin));
}

boost::asio::awaitable<MediaHTTPResponse> serveShot(std::optional<std::string> origin,
                                                    std::optional<std::string> udid, ShotSources sources) {
    const std::optional<std::string> engineUDID = sources.udidProvider ? sources.udidProvider() : std::nullopt;
    const bool needsList = !isBlank(udid) || isBlank(engineUDID);
    std::vector<AmbervaleSimulatorInfo> devices;
    if (needsList) {
        std::optional<std::string> listingError;
        try {
            devices = co_await sources.listDevices();
        } catch (const std::exception& error) {
            listingError = error.what();
        }
        if (listingError) {
            logMedia("media http 503 /media/shot.png could not list simulators: " + escapedForLog(*listingError));
            co_return MediaHTTPResponse::text(503, "could not list simulators: " + *listingError + "\n",
                                              corsHeaders(origin));
        }
    }
    AmbervaleShotDeviceResolver::Choice choice;
    try {
        choice = AmbervaleShotDeviceResolver::resolve(udid, engineUDID, devices);
    } catch (const Failure& failure) {
        MediaHTTPResponse response = shotFailureResponse(failure, origin);
        logMedia("media http " + std::to_string(response.status) + " /media/shot.png " +
                 escapedForLog(firstLine(response.body)));
        co_return response;
    } catch (const std::exception&) {
        co_return MediaHTTPResponse::text(500, "shot device resolution failed\n", corsHeaders(origin));
    }
    const std::string logText = escapedForLog(choice.logText());
    logMedia("media http /media/shot.png " + logText);
    const auto started = sources.clock->now();
    const std::optional<std::string> png = co_await sources.capture(choice.udid);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(sources.clock->now() - started).count();
    if (!png || png->empty()) {
        logMedia("media http 502 /media/shot.png udid=" + escapedForLog(choice.udid) +
                 " ms=" + std::to_string(elapsed));
        co_return MediaHTTPResponse::text(502, "simulator screenshot failed\n", corsHeaders(origin));
    }
    MediaHTTPResponse response = MediaHTTPResponse::text(200, *png, corsHeaders(origin));
    response.contentType = "image/png";
    response.headers["Cache-Control"] = "no-store";
    response.headers["X-Velto-Shot-Ms"] = std::to_string(elapsed);
    // The engine's udid comes from whatever target a client set: it must not
    // be able to break the header line.
    response.headers["X-Velto-Shot-UDID"] = escapedForLog(choice.udid);
    response.headers["X-Velto-Shot-Source"] = sourceText(choice.source);
    response.headers["Access-Control-Expose-Headers"] = "X-Velto-Shot-Ms, X-Velto-Shot-UDID, X-Velto-Shot-Source";
    logMedia("media http 200 /media/shot.png bytes=" + std::to_string(png->size()) +
             " ms=" + std::to_string(elapsed) + " " + logText);
    co_return response;
}

}  // namespace velto::MediaHTTPRoutes
