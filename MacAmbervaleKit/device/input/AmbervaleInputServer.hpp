#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MacAmbervaleKit/agent/AmbervaleLanAuth.hpp"
#include "MacAmbervaleKit/agent/AmbervaleTCPListener.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputGeometry.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputRouting.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputFrame.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputPeer.hpp"
#include "protocol/wire/AmbervaleInputDevice.hpp"
#include "protocol/wire/AmbervaleSimulatorInfo.hpp"
#include "protocol/wire/AmbervaleWorkerCapacity.hpp"

namespace velto {

class AmbervaleDeviceCatalog;
class IMediaStreamEngine;
class MainActor;
class PinAttemptLimiter;
class SimulatorIndigoHID;

// The input channel: clients send touches, keys, text and hardware buttons
// for simulators as length-prefixed JSON frames and get one reply per frame,
// an acknowledgement with timings for every applied event. The owner (the
// agent server) makes one per run, wires the catalog and its policy
// callbacks, and starts and stops it.
//
// Lives on the main actor. Frames of a connection are handled in arrival
// order; each connection's injections run in order on a strand of a small
// worker pool, so a slow one delays only its own connection.
class AmbervaleInputServer : public std::enable_shared_from_this<AmbervaleInputServer> {
public:
    using Frame = AmbervaleInputFrame;
    using Peer = AmbervaleInputPeer;

    // The capture session that shows a simulator, as the input side needs it.
    struct SessionMatch {
        std::string key;
        std::shared_ptr<IMediaStreamEngine> engine;
    };

    // What one client may cost the host.
    struct Limits {
        std::size_t maxPeers = 64;
        // Events of one connection waiting for their device; beyond this the
        // connection is not read until some are done.
        std::size_t maxWaitingEvents = 256;
        // A client that stops in the middle of a frame, or sends nothing
        // after connecting, is closed this long after its last byte.
        std::chrono::steady_clock::duration frameTimeout = std::chrono::seconds(30);
        // The refused credential (hello or per-event) that closes the connection.
        int closingCredentialRefusal = 6;
    };

    static constexpr std::size_t kReadSize = 65536;
    static constexpr std::size_t kWorkerThreads = 4;

    AmbervaleInputServer(MainActor& actor, std::uint16_t port, std::shared_ptr<SimulatorIndigoHID> hid,
                         Clock& clock = SystemClock::shared());
    ~AmbervaleInputServer();
    AmbervaleInputServer(const AmbervaleInputServer&) = delete;
    AmbervaleInputServer& operator=(const AmbervaleInputServer&) = delete;

    const std::uint16_t port;
    std::string listenHost = "0.0.0.0";
    Limits limits;

    bool isListening() const { return isListening_; }
    const std::optional<std::string>& lastError() const { return lastError_; }

    // Set by the owner before start.
    std::string workerName = "Mac Ambervale";
    std::shared_ptr<AmbervaleDeviceCatalog> deviceCatalog;
    std::function<AmbervaleWorkerCapacity()> capacityProvider;
    std::function<std::optional<SessionMatch>(const std::string& key)> sessionLookup;
    AmbervaleLanAuth::VerifyPIN verifyPIN;
    // Admits a capability ticket; throws when it is refused.
    std::function<std::string(const std::string& ticket)> authorizeTicket;
    std::function<void(const std::string& udid, const std::string& type)> onApplied;
    // Where wrong PINs are counted, with those of the other ports.
    std::shared_ptr<PinAttemptLimiter> pinAttempts;

    // Stops, then listens on port (0: one the system picks). Throws an Error
    // of domain "AmbervaleInput" when the port cannot be bound.
    void start();
    // Closes the listener and every network peer.
    void stop();
    std::optional<std::uint16_t> boundPort() const;
    std::size_t peerCount() const { return peers_.size(); }

    // Applies one event a media viewer sent for another simulator; replies
    // go to the callback. No credential is checked.
    void applyRelayed(AmbervaleTouchEvent event, const std::string& udid, Peer::Reply reply);

    // What the listener reports.
    void listenerStateChanged(const AmbervaleTCPListener::State& state);

    // The devices of the catalog in its order, each with the capture session
    // that shows it (when the lookup finds one).
    static std::vector<AmbervaleInputDevice> inputDevices(
        const std::vector<AmbervaleSimulatorInfo>& devices,
        const std::function<std::optional<SessionMatch>(const std::string&)>& sessionLookup);

private:
    void accept(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> readLoop(std::shared_ptr<Peer> peer);
    // false when the peer was closed while its frames were handled.
    bool handleBufferedFrames(const std::shared_ptr<Peer>& peer);
    void closePeer(const std::shared_ptr<Peer>& peer);
    void prepareBootedDevices();

    // Frames and credentials.
    void handleInputFrame(std::string_view payload, const std::shared_ptr<Peer>& peer);
    void handleInputHello(const Frame& frame, const std::shared_ptr<Peer>& peer);
    void handleInputEvent(const AmbervaleTouchEvent& event, const Frame& frame, const std::shared_ptr<Peer>& peer);
    bool checkPIN(const std::optional<std::string>& pin, const std::shared_ptr<Peer>& peer);
    void refuseCredential(const std::shared_ptr<Peer>& peer, std::optional<std::int64_t> seq,
                          std::optional<std::string> udid, std::string message, bool presented);

    // Application.
    void startEvent(AmbervaleTouchEvent event, Frame frame, const std::shared_ptr<Peer>& peer);
    boost::asio::awaitable<void> applyAfterListing(AmbervaleTouchEvent event, Frame frame, std::shared_ptr<Peer> peer);
    boost::asio::awaitable<void> applyEvent(AmbervaleTouchEvent event, Frame frame, std::shared_ptr<Peer> peer);
    AmbervaleInputRouting::DeviceDecision decideDevice(const AmbervaleTouchEvent& event, const Frame& frame) const;
    bool needsListing(const AmbervaleInputRouting::DeviceDecision& decision) const;
    void applyDecision(const AmbervaleInputRouting::DeviceDecision& decision, const AmbervaleTouchEvent& event,
                       const Frame& frame, const std::shared_ptr<Peer>& peer);
    void inject(const AmbervaleTouchEvent& event, const Frame& frame, const std::shared_ptr<Peer>& peer,
                const std::string& udid, std::optional<SessionMatch> session, double receivedAt);
    void finishEvent(const std::shared_ptr<Peer>& peer);
    std::vector<AmbervaleInputDevice> bootedDeviceList() const;
    std::optional<SessionMatch> matchingSession(const std::string& udid) const;
    double nowMs() const;

    // Frames and sends a reply; one that cannot be encoded is dropped.
    // The process-wide workers injections run on; peers' strands and queued
    // injections may outlive any one server, so the pool is never destroyed.
    static boost::asio::thread_pool& workers();

    template <class Record>
    void send(const std::shared_ptr<Peer>& peer, const Record& record) {
        sendJSON(peer, [&record] { return record.toJSON(); });
    }
    void sendJSON(const std::shared_ptr<Peer>& peer, const std::function<Json()>& encode);

    MainActor& actor_;
    const std::shared_ptr<SimulatorIndigoHID> hid_;
    Clock& clock_;
    std::shared_ptr<AmbervaleTCPListener> listener_;
    std::map<std::int64_t, std::shared_ptr<Peer>> peers_;
    std::int64_t nextPeerID_ = 1;
    bool isListening_ = false;
    std::optional<std::string> lastError_;
};

}  // namespace velto
