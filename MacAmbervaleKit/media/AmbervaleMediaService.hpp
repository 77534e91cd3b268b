#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleTCPListener.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/media/IMediaSessionRouter.hpp"
#include "MacAmbervaleKit/media/MediaHTTPRoutes.hpp"
#include "platform/IUserDefaults.hpp"
#include "protocol/wire/AmbervaleBonjour.hpp"
#include "protocol/wire/AmbervaleMediaSessionInfo.hpp"
#include "protocol/wire/AmbervaleTouchEvent.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto {

class AmbervaleMediaHTTPServer;
class ITeamIsolation;
class MainActor;
class MediaViewerAdmission;
class SimctlService;
class SimulatorIndigoHID;

// What the host shows of itself: the capture sessions (4 at most, 5 viewers
// each) and the engine that exists before any of them and serves the
// session "default", the media port whose viewers watch them, and the
// loopback HTTP bridge that lets the owner's browser pages in. A client's
// choice of what to watch goes from its method straight here, and from here
// to the router and its engines.
//
// The runtime makes one at launch, sets the ports before every start, and
// starts and stops it with accepting; the router, the seeded engine and the
// remembered simulator outlive every run. Everything here belongs to the
// main actor. Make it with std::make_shared: listeners and the bridge hold
// it without owning it.
class AmbervaleMediaService : public std::enable_shared_from_this<AmbervaleMediaService> {
public:
    // The host's own router and seeded engine: capture of the owner's X
    // display, input posted to it, and simulators reached through `hid`.
    // isolation: where a teammate viewer's screenshot runs (in its sandbox);
    // none when teammates are never let in.
    AmbervaleMediaService(MainActor& actor, std::shared_ptr<SimulatorIndigoHID> hid,
                          std::shared_ptr<ITeamIsolation> isolation = nullptr);
    ~AmbervaleMediaService();
    AmbervaleMediaService(const AmbervaleMediaService&) = delete;
    AmbervaleMediaService& operator=(const AmbervaleMediaService&) = delete;

    // Set by the runtime before every start.
    std::uint16_t mediaPort = AmbervaleBonjour::defaultMediaPort;
    std::uint16_t mediaHTTPPort = AmbervaleBonjour::defaultMediaHTTPPort;
    // Where the media listener binds; the bridge is always on 127.0.0.1.
    std::string listenHost = "0.0.0.0";
    // The time source of viewer admission and of the bridge's deadlines.
    Clock* clock = &SystemClock::shared();

    // Called when a capture engine finds it may, or may no longer, capture.
    std::function<void(bool granted, const std::string& message)> onCapturePermissionChange;

    // The simulator a client chose last by booting, focusing or streaming it;
    // forgotten when that simulator is shut down or its window closed. Each
    // start points capture at it again.
    std::optional<std::string> lastFocusedDeviceName;
    std::optional<std::string> lastFocusedDeviceUDID;

    // Replaces the router and the seeded engine; only while stopped.
    void setMediaRouter(std::shared_ptr<IMediaSessionRouter> router, std::shared_ptr<IMediaStreamEngine> seeded);
    IMediaSessionRouter& mediaRouter() { return *mediaRouter_; }
    const IMediaSessionRouter& mediaRouter() const { return *mediaRouter_; }
    // The default session's engine, else the fallback, else the seeded one.
    std::shared_ptr<IMediaStreamEngine> currentEngine() const;
    // The active engine's target under the router's default key.
    AmbervaleStreamTarget currentStreamTarget() const;
    // Makes the target's capture session the default; the router's refusal
    // passes through.
    boost::asio::awaitable<MediaSessionRef> activateMediaSession(AmbervaleStreamTarget target);
    // Drops the simulator's capture session, handing the default back to the
    // fallback first when it was the default.
    void retireSimulatorSession(const std::string& udid);
    // The router's sessions as clients see them, the default first.
    std::vector<AmbervaleMediaSessionInfo> mediaSessionInfos() const;

    // The layer capture engines inject simulator input through: engines
    // that exist take it at once, later ones are made with it. A router or
    // seeded engine set from outside keeps its own.
    void setSimulatorHID(std::shared_ptr<SimulatorIndigoHID> hid);

    // The settings the bridge reads its allowed browser origins from at
    // every request: these when set, else the settings file as it is at
    // each start.
    void setUserDefaults(std::shared_ptr<const IUserDefaults> defaults) { userDefaults_ = std::move(defaults); }

    // Input a viewer sent for a simulator other than its session's, for
    // the input channel to apply. `admitted` tells, when asked, whether the
    // viewer still stands admitted; `reply` takes the channel's framed
    // answers on any thread.
    struct RelayedInput {
        const void* viewer = nullptr;
        std::function<bool()> admitted;
        std::function<void(Bytes)> reply;
        // The teammate whose viewer sent it, as its proof stood then; none:
        // the owner's.
        std::optional<std::string> teammate{};
    };
    using ForeignInputRelay =
        std::function<void(const AmbervaleTouchEvent& event, const std::string& device, RelayedInput relayed)>;

    // The steps of a start, in the order the owner calls them.
    // Binds the media port; viewers whose party proved itself to `proofs`
    // go to the default session. Throws an Error when it cannot bind.
    void startListener(std::shared_ptr<PeerProofs> proofs);
    // Starts the loopback bridge, or logs why it could not; never fails.
    void startHTTP(std::shared_ptr<PeerProofs> proofs, std::shared_ptr<const SimctlService> simctl,
                   MediaHTTPRoutes::CapacityProvider capacity);
    // The seeded engine serves "default" again, showing the simulator a
    // client chose before the restart; foreign input goes to `relay`.
    void startSessions(ForeignInputRelay relay);
    // Closes the media listener and the bridge.
    void stopListeners();
    // Ends every capture session and the current engine's capture.
    void stopCapture();

    // Bound by the current run (none while that listener is not running).
    std::optional<std::uint16_t> boundMediaPort() const;
    std::optional<std::uint16_t> boundMediaHTTPPort() const;
    // The bridge of the current run; none when it did not start.
    AmbervaleMediaHTTPServer* mediaHTTP() const { return mediaHTTP_.get(); }

private:
    // Hands a capture engine's permission report on while this exists.
    IMediaStreamEngine::PermissionChange permissionForwarder();
    void installForeignInput(ForeignInputRelay relay);
    void installRefusalLog();

    MainActor& actor_;
    std::shared_ptr<IMediaSessionRouter> mediaRouter_;
    std::shared_ptr<IMediaStreamEngine> seededStreamEngine_;
    // The layer the host's engine factory gives each engine it makes; shared
    // with the factory, which the router keeps.
    std::shared_ptr<std::shared_ptr<SimulatorIndigoHID>> engineHID_;
    std::shared_ptr<AmbervaleTCPListener> mediaListener_;
    // Who may watch: the parties that proved themselves, as the listener of
    // the current run was told.
    std::shared_ptr<PeerProofs> proofs_ = PeerProofs::shared();
    std::shared_ptr<MediaViewerAdmission> viewerAdmission_;
    std::shared_ptr<AmbervaleMediaHTTPServer> mediaHTTP_;
    std::shared_ptr<const IUserDefaults> userDefaults_;
};

}  // namespace velto
