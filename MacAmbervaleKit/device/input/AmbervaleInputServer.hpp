#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "MacAmbervaleKit/core/AmbervaleLanAuth.hpp"
#include "MacAmbervaleKit/core/AmbervaleTCPListener.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/core/LogThrottle.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputGeometry.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputInjector.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputRouting.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputFrame.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputPeer.hpp"
#include "protocol/wire/AmbervaleInputDevice.hpp"
#include "protocol/wire/AmbervaleSimulatorInfo.hpp"
#include "protocol/wire/AmbervaleWorkerCapacity.hpp"

namespace velto {

class AmbervaleDeviceCatalog;
class IInputSessionEngine;
class PinAttemptLimiter;
class SimulatorIndigoHID;

// The input channel: clients send touches, keys, text and hardware buttons
// for simulators as length-prefixed JSON frames and get one reply per frame,
// an acknowledgement with timings for every applied event. The owner (the
// agent server) makes one per run, wires the catalog and its policy
// callbacks, and starts and stops it.
//
// The listener and the table of peers live on the main actor. Each
// connection is read, its frames handled and its events injected and
// acknowledged on one of a few reader threads, in arrival order, so
// a stream of moves never changes threads and a slow connection delays only
// itself. What belongs to the main actor (the catalog, the capture sessions,
// the PIN and ticket checks, the capacity report) is asked there: a control
// frame or a PIN is answered before the connection's next frame is handled,
// and an event's device check holds the connection's later events behind it.
// Where an event's device led is kept for `kRouteLifetime`, so a stream of
// events for one device asks the main actor only now and then.
class AmbervaleInputServer : public std::enable_shared_from_this<AmbervaleInputServer> {
public:
    using Frame = AmbervaleInputFrame;
    using Peer = AmbervaleInputPeer;

    // The capture session that shows a simulator, as the input side needs it.
    struct SessionMatch {
        std::string key;
        std::shared_ptr<IInputSessionEngine> engine;
    };

    // What one client may cost the host.
    struct Limits {
        std::size_t maxPeers = 64;
        // Connections of one client address, so one address never fills the port.
        std::size_t maxPeersPerAddress = 8;
        // A connection that has not armed itself or had an event pass the
        // PIN this long after it connected is closed (on the server's clock).
        std::chrono::steady_clock::duration proofTimeout = std::chrono::seconds(10);
        // Events of one media viewer relayed here and not yet answered;
        // beyond them its events are dropped.
        std::size_t maxRelayedPerViewer = 256;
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
    // How long an event's device and capture session, as the main actor
    // found them, serve the connection's next events for the same device: a
    // device that stops or a session that starts is seen this much later.
    static constexpr std::chrono::milliseconds kRouteLifetime{250};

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
    // Admits a capability ticket and answers the teammate it names; throws
    // when it is refused.
    std::function<std::string(const std::string& ticket)> authorizeTicket;
    std::function<void(const std::string& udid, const std::string& type)> onApplied;
    // Where wrong PINs are counted, with those of the other ports.
    std::shared_ptr<PinAttemptLimiter> pinAttempts;
    // Tells a local client's party, which its limits count it under (the
    // host's shared record when none is set).
    std::shared_ptr<PeerProofs> peerProofs;

    // Stops, then listens on port (0: one the system picks). Throws an Error
    // of domain "AmbervaleInput" when the port cannot be bound.
    void start();
    // Closes the listener and every network peer.
    void stop();
    std::optional<std::uint16_t> boundPort() const;
    std::size_t peerCount() const { return peers_.size(); }

    // The media viewer an event is relayed for, and what admitted it there.
    struct RelayedOrigin {
        const void* viewer = nullptr;
        // Asked from a reader thread just before the event joins the queue;
        // an event whose viewer is no longer admitted is dropped unanswered.
        std::function<bool()> admitted;
        // The teammate whose viewer sent it (IMediaViewerConnection::teammate);
        // none: the owner's.
        std::optional<std::string> teammate{};
    };
    // Applies one event a media viewer sent for another simulator; replies
    // go to the callback, on the main actor. The viewer's admission on the
    // media port stands for a credential here: without one nothing is
    // applied. Main actor.
    void applyRelayed(AmbervaleTouchEvent event, const std::string& udid, RelayedOrigin origin, Peer::Reply reply);
    // Relayed events dropped because their viewer had too many waiting.
    std::uint64_t droppedRelayedEvents() const { return droppedRelayed_; }

    // What the listener reports.
    void listenerStateChanged(const AmbervaleTCPListener::State& state);

    // A capture session as the device list joins it: its key, the simulator
    // its target names (none for a window or display), and its viewers.
    struct ShownSession {
        std::string key;
        std::optional<std::string> udid;
        std::int64_t viewers = 0;
    };

    // The devices of the catalog in its order, each joined with the capture
    // session that shows its simulator, whatever that session's key. When
    // several show one simulator, the one with more viewers wins, and on a tie
    // the one listed first (callers list the default session first).
    static std::vector<AmbervaleInputDevice> inputDevices(const std::vector<AmbervaleSimulatorInfo>& devices,
                                                          const std::vector<ShownSession>& sessions);

private:
    // The way to the main actor from a peer's reader. Peers outlive the
    // server, and may outlive the actor: the server closes the gate when it
    // goes, and nothing passes it after that.
    class ActorGate {
    public:
        explicit ActorGate(MainActor& actor) : actor_(&actor), executor_(actor.executor()) {}
        // false once the gate is closed; f is then dropped.
        template <class F>
        bool post(F&& f) {
            std::lock_guard guard(lock_);
            if (!actor_) return false;
            actor_->post(std::forward<F>(f));
            return true;
        }
        void close() {
            std::lock_guard guard(lock_);
            actor_ = nullptr;
        }
        // Only for work already running on the actor.
        MainActor::executor_type executor() const { return executor_; }

    private:
        std::mutex lock_;
        MainActor* actor_;
        const MainActor::executor_type executor_;
    };

    // What a peer's reader uses of its server: the gate, the HID layer and
    // the clock (which the owner keeps for the life of the process), a copy
    // of the settings, and the server itself only through a weak reference
    // that is locked on the main actor, so the server never ends off it.
    struct Link {
        std::shared_ptr<ActorGate> gate;
        std::shared_ptr<SimulatorIndigoHID> hid;
        Clock& clock;
        std::weak_ptr<AmbervaleInputServer> server;
        std::int64_t inputPort;
        Limits limits;
        std::shared_ptr<LogThrottle> refusalLog;
    };
    using LinkRef = std::shared_ptr<const Link>;
    using PeerRef = std::shared_ptr<Peer>;

    // What the main actor found for an event: a reply that settles it, or
    // the route to inject it along.
    struct Resolution {
        std::optional<Bytes> reply;
        std::optional<Peer::Route> route;
        double receivedAt = 0;
    };
    // What the main actor answered to a credential.
    struct CredentialAnswer {
        std::optional<Bytes> reply;
        bool armed = false;
        bool refusedPresented = false;
    };

    LinkRef makeLink();
    void accept(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> admitWhenJudged(boost::asio::ip::tcp::socket socket, std::uint64_t run);
    void admit(boost::asio::ip::tcp::socket socket, const std::string& source);
    bool admitsPeerFrom(const std::string& source) const;
    // Closes the peer unless it has proved itself by the proof time-out.
    static boost::asio::awaitable<void> closeUnlessProven(Clock& clock, Clock::Duration timeout,
                                                          std::weak_ptr<AmbervaleInputServer> server,
                                                          std::weak_ptr<Peer> peer);
    void logRefusal(const std::string& source, const std::string& line);
    // A line about a peer: all are written once it has proved itself;
    // before, one a second per address and kind, within the log's share for
    // clients without proof. From any thread.
    static void logPeerLine(LogThrottle& log, const Clock& clock, const Peer& peer, const std::string& kind,
                            const std::string& message, const char* category = "input");
    // Main actor: a closed peer leaves the table, logged once.
    void forgetPeer(std::int64_t id);
    void prepareBootedDevices();

    // The peer's reader: reading and frames.
    static boost::asio::awaitable<void> readLoop(LinkRef link, PeerRef peer);
    // false when the peer was closed while its frames were handled.
    static boost::asio::awaitable<bool> handleBufferedFrames(LinkRef link, PeerRef peer);
    static boost::asio::awaitable<void> handleInputFrame(LinkRef link, PeerRef peer, std::string payload);
    static boost::asio::awaitable<void> handleInputEvent(LinkRef link, PeerRef peer, AmbervaleTouchEvent event,
                                                         Frame frame);
    // Sends the refusal; a presented credential counts toward closing.
    static void refuseCredential(const LinkRef& link, const PeerRef& peer, std::optional<Bytes> reply,
                                 bool presented);
    static void closePeer(const LinkRef& link, const PeerRef& peer);
    // Runs work on the main actor with the server, answering what it
    // returns (or T{} when the server is gone) on the peer's reader. The
    // work returns a T, or an awaitable of one.
    template <class T, class Work>
    static boost::asio::awaitable<T> onMain(const LinkRef& link, Work work);

    // Main actor: credentials and control requests.
    CredentialAnswer handleInputHello(const Frame& frame, const PeerRef& peer);
    bool checkPIN(const std::optional<std::string>& pin, const PeerRef& peer);
    std::optional<Bytes> capacityReply();

    // The peer's reader: events in order.
    static void enqueue(const LinkRef& link, const PeerRef& peer, Peer::Pending event);
    static void pump(const LinkRef& link, const PeerRef& peer);
    static boost::asio::awaitable<void> resolveThenApply(LinkRef link, PeerRef peer, Peer::Pending event);
    static void inject(const LinkRef& link, const PeerRef& peer, const Peer::Pending& event, const Peer::Route& route,
                       double receivedAt);
    static void acknowledge(const LinkRef& link, const PeerRef& peer, const Peer::Pending& event,
                            const Peer::Route& route, const AmbervaleInputInjector::Outcome& outcome,
                            double receivedAt);
    static void finishEvent(const LinkRef& link, const PeerRef& peer);
    static bool isFresh(const LinkRef& link, const PeerRef& peer, const Peer::Pending& event);

    // Main actor: the device check and the session that shows the device.
    boost::asio::awaitable<Resolution> resolve(AmbervaleTouchEvent event, Frame frame, PeerRef peer);
    AmbervaleInputRouting::DeviceDecision decideDevice(const AmbervaleTouchEvent& event, const Frame& frame) const;
    bool needsListing(const AmbervaleInputRouting::DeviceDecision& decision) const;
    static Resolution answered(std::optional<Bytes> reply);
    Resolution settle(const AmbervaleInputRouting::DeviceDecision& decision, const AmbervaleTouchEvent& event,
                      const Frame& frame, const PeerRef& peer);
    std::vector<AmbervaleInputDevice> bootedDeviceList() const;
    std::optional<SessionMatch> matchingSession(const std::string& udid) const;
    void notifyApplied(const std::string& udid, const std::string& type);

    // The process-wide readers (each a context run by one thread) peers are
    // served on, and the workers that run injections with pauses and prepare
    // devices' HID clients, so a peer is still read while others type. Peers
    // and queued work may outlive any one server, so neither is destroyed.
    // Peers take turns over the readers.
    static Peer::Queue nextReader();
    static boost::asio::thread_pool& injectors();

    // Frames a reply; one that cannot be encoded is none.
    template <class Record>
    static std::optional<Bytes> framed(const Record& record) {
        return framedJSON([&record] { return record.toJSON(); });
    }
    static std::optional<Bytes> framedJSON(const std::function<Json()>& encode);
    static void sendReply(const PeerRef& peer, std::optional<Bytes> bytes);

    MainActor& actor_;
    const std::shared_ptr<ActorGate> gate_;
    const std::shared_ptr<SimulatorIndigoHID> hid_;
    Clock& clock_;
    std::shared_ptr<AmbervaleTCPListener> listener_;
    std::map<std::int64_t, std::shared_ptr<Peer>> peers_;
    // Relayed events of each media viewer not yet answered.
    std::map<const void*, std::shared_ptr<std::atomic<std::size_t>>> relayedInFlight_;
    std::uint64_t droppedRelayed_ = 0;
    std::shared_ptr<LogThrottle> refusalLog_;
    std::int64_t nextPeerID_ = 1;
    // Accepted sockets whose party is being told, and the run of listening
    // they came in: one told after a stop is closed.
    std::size_t judging_ = 0;
    std::uint64_t acceptRun_ = 0;
    bool isListening_ = false;
    std::optional<std::string> lastError_;
};

// The server's work runs on the main actor (a coroutine there when it
// returns one); its answer resumes the caller on its own reader. Named
// objects rather than temporaries in the co_await expressions: g++ 12 can
// destroy such temporaries twice.
template <class T, class Work>
boost::asio::awaitable<T> AmbervaleInputServer::onMain(const LinkRef& link, Work work) {
    auto initiate = [gate = link->gate, server = link->server, work = std::move(work)](auto handler) mutable {
        // Held in a shared_ptr: the handler moves only, and exactly one of
        // the paths below resumes it.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [waiting](T value) {
            const auto executor = boost::asio::get_associated_executor(*waiting);
            boost::asio::dispatch(executor, [waiting, value = std::move(value)]() mutable {
                (*waiting)(std::move(value));
            });
        };
        auto task = [server, work = std::move(work)]() mutable -> boost::asio::awaitable<T> {
            const auto self = server.lock();
            if (!self) co_return T{};
            if constexpr (std::is_same_v<std::invoke_result_t<Work&, AmbervaleInputServer&>,
                                         boost::asio::awaitable<T>>) {
                co_return co_await work(*self);
            } else {
                co_return work(*self);
            }
        };
        const bool posted = gate->post([gate, task = std::move(task), resume]() mutable {
            // On the actor, which is alive while it runs this.
            boost::asio::co_spawn(
                gate->executor(), std::move(task),
                [resume](std::exception_ptr error, T value) { resume(error ? T{} : std::move(value)); });
        });
        if (!posted) resume(T{});
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace velto
