#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/device/AmbervaleShotDeviceResolver.hpp"
#include "MacAmbervaleKit/media/MediaHTTPResponse.hpp"
#include "protocol/wire/AmbervaleMediaSessionInfo.hpp"
#include "protocol/wire/AmbervaleSimulatorInfo.hpp"
#include "protocol/wire/AmbervaleWorkerCapacity.hpp"

namespace velto {

// The two one-shot routes of the loopback media HTTP bridge: the session
// list (or the host's capacity report) and a simulator screenshot. Their
// sources are the owner's providers and device control's listing and
// capture, which run on device control's workers while the caller waits.
namespace MediaHTTPRoutes {

using SessionProvider = std::function<std::vector<AmbervaleMediaSessionInfo>()>;
using CapacityProvider = std::function<std::optional<AmbervaleWorkerCapacity>()>;
using UDIDProvider = std::function<std::optional<std::string>()>;
using ListDevices = std::function<boost::asio::awaitable<std::vector<AmbervaleSimulatorInfo>>()>;
using CaptureShot = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string udid)>;

// "/media/sessions": the session list as JSON, or the capacity report for
// the view "capacity" (any letter case).
MediaHTTPResponse serveSessions(const std::optional<std::string>& origin, const std::optional<std::string>& view,
                                const SessionProvider& sessions, const CapacityProvider& capacity);

// The status and body a resolver failure is answered with.
MediaHTTPResponse shotFailureResponse(const AmbervaleShotDeviceResolver::Failure& failure,
                                      const std::optional<std::string>& origin);

struct ShotSources {
    UDIDProvider udidProvider;
    ListDevices listDevices;
    CaptureShot capture;
    Clock* clock = nullptr;
};

// "/media/shot.png": resolves the simulator (reading the device list only
// when a udid was asked for or the engine prefers none), captures it and
// answers the PNG with headers naming the device and how it was chosen.
// The engine's udid is read before the first suspension.
boost::asio::awaitable<MediaHTTPResponse> serveShot(std::optional<std::string> origin,
                                                    std::optional<std::string> udid, ShotSources sources);

}  // namespace MediaHTTPRoutes
}  // namespace velto
