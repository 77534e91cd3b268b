// Applying an event that passed the credential check: the device must exist
// and be booted, the capture session that shows it lends its geometry (or
// takes the event itself), and the peer gets an acknowledgement with timings.

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <map>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/device/AmbervaleDeviceCatalog.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputInjector.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputRouting.hpp"
#include "MacAmbervaleKit/device/IInputSessionEngine.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputServer.hpp"
#include "protocol/wire/AmbervaleInputAck.hpp"
#include "protocol/wire/AmbervaleInputChannel.hpp"
#include "protocol/wire/AmbervaleInputError.hpp"
#include "protocol/wire/AmbervaleMediaTargetKey.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

namespace asio = boost::asio;

namespace {

using ErrorCode = AmbervaleInputChannel::ErrorCode;
namespace Routing = AmbervaleInputRouting;

double millisecondsSince1970Of(Date date) {
    return std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
}

std::string bootedText(const std::vector<AmbervaleInputDevice>& booted) {
    if (booted.empty()) return "(none booted \xE2\x80\x94 `xcrun simctl boot <udid>`)";
    std::string text;
    for (const auto& device : booted) text += (text.empty() ? "" : ", ") + device.udid;
    return text;
}

std::optional<std::string> askedUDID(const AmbervaleTouchEvent& event, const AmbervaleInputFrame& frame) {
    return event.udid ? event.udid : frame.udid;
}

// Down and move send at once; every other event holds a press, waits out a
// touch's hold, or types with pauses between keys.
bool pausesWhileInjected(const std::string& type) { return type != "move" && type != "down"; }

// A simulator as sessions and catalog entries are matched on: its udid
// trimmed and in lower case, or as it stands when nothing is left of it.
std::string deviceKey(const std::string& udid) { return Routing::normalizedUDID(udid).value_or(udid); }

std::optional<std::vector<AmbervaleInputDevice>> listedOrNone(std::vector<AmbervaleInputDevice> booted) {
    if (booted.empty()) return std::nullopt;
    return booted;
}

}  // namespace

std::vector<AmbervaleInputDevice> AmbervaleInputServer::inputDevices(const std::vector<AmbervaleSimulatorInfo>& devices,
                                                                     const std::vector<ShownSession>& sessions) {
    std::map<std::string, const ShownSession*> byDevice;
    for (const auto& session : sessions) {
        if (!session.udid) continue;
        const ShownSession*& shown = byDevice[deviceKey(*session.udid)];
        if (!shown || session.viewers > shown->viewers) shown = &session;
    }
    std::vector<AmbervaleInputDevice> listed;
    for (const auto& device : devices) {
        AmbervaleInputDevice entry{device.udid, device.name, device.state, std::nullopt, std::nullopt, 0, false};
        if (!device.runtime.empty()) entry.runtime = device.runtime;
        if (const auto found = byDevice.find(deviceKey(device.udid)); found != byDevice.end()) {
            entry.sessionKey = found->second->key;
            entry.viewers = found->second->viewers;
            entry.hasSession = true;
        }
        listed.push_back(std::move(entry));
    }
    return listed;
}

std::vector<AmbervaleInputDevice> AmbervaleInputServer::bootedDeviceList() const {
    if (!deviceCatalog) return {};
    std::vector<AmbervaleInputDevice> booted;
    for (auto& device : inputDevices(deviceCatalog->devices(), {})) {
        if (device.isBooted()) booted.push_back(std::move(device));
    }
    return booted;
}

// A session counts only while its engine prefers this very device.
std::optional<AmbervaleInputServer::SessionMatch> AmbervaleInputServer::matchingSession(const std::string& udid) const {
    if (!sessionLookup) return std::nullopt;
    auto session = sessionLookup(AmbervaleMediaTargetKey::simulator(udid));
    if (!session || !session->engine) return std::nullopt;
    const auto preferred = Routing::normalizedUDID(session->engine->preferredDeviceUDID());
    if (!preferred || *preferred != UnicodeText::lowercased(UnicodeText::trimmed(udid))) return std::nullopt;
    return session;
}

// The peer's reader. Events are taken one at a time: the next one starts
// only once the one before it was answered, so a device listing, a session's
// engine or a paused injection keep them in order.
void AmbervaleInputServer::enqueue(const LinkRef& link, const PeerRef& peer, Peer::Pending event) {
    ++peer->waitingEvents;
    peer->pending.push_back(std::move(event));
    pump(link, peer);
}

void AmbervaleInputServer::pump(const LinkRef& link, const PeerRef& peer) {
    while (!peer->busy && !peer->pending.empty()) {
        Peer::Pending event = std::move(peer->pending.front());
        peer->pending.pop_front();
        if (peer->isClosed()) {
            finishEvent(link, peer);
        } else if (isFresh(link, peer, event)) {
            inject(link, peer, event, *peer->route, millisecondsSince1970Of(link->clock.date()));
        } else {
            peer->busy = true;
            asio::co_spawn(peer->queue, resolveThenApply(link, peer, std::move(event)), asio::detached);
        }
    }
}

bool AmbervaleInputServer::isFresh(const LinkRef& link, const PeerRef& peer, const Peer::Pending& event) {
    return peer->route && peer->route->asked == askedUDID(event.event, event.frame) &&
           AmbervaleInputChannel::isSupportedEventType(event.event.type) &&
           link->clock.now() - peer->route->checkedAt < kRouteLifetime;
}

asio::awaitable<void> AmbervaleInputServer::resolveThenApply(LinkRef link, PeerRef peer, Peer::Pending event) {
    const auto check = [&](AmbervaleInputServer& server) { return server.resolve(event.event, event.frame, peer); };
    auto resolution = co_await onMain<Resolution>(link, check);
    peer->busy = false;
    if (resolution.route) {
        peer->route = resolution.route;
        inject(link, peer, event, *resolution.route, resolution.receivedAt);
    } else {
        sendReply(peer, std::move(resolution.reply));
        finishEvent(link, peer);
    }
    pump(link, peer);
}

// An event without pauses of its own is injected right here, so it is read,
// injected and acknowledged on one thread. One that holds a press or types
// runs on another worker, so that the connection is still read meanwhile: a
// client that goes away stops its text at the next character.
void AmbervaleInputServer::inject(const LinkRef& link, const PeerRef& peer, const Peer::Pending& event,
                                  const Peer::Route& route, double receivedAt) {
    if (peer->isClosed()) {
        finishEvent(link, peer);
        return;
    }
    if (!pausesWhileInjected(event.event.type)) {
        const auto outcome =
            AmbervaleInputInjector::inject(*link->hid, event.event, route.udid, route.geometry, peer->stopToken());
        acknowledge(link, peer, event, route, outcome, receivedAt);
        return;
    }
    peer->busy = true;
    asio::post(injectors(), [link, peer, event, route, receivedAt] {
        const auto outcome =
            AmbervaleInputInjector::inject(*link->hid, event.event, route.udid, route.geometry, peer->stopToken());
        asio::post(peer->queue, [link, peer, event, route, outcome, receivedAt] {
            peer->busy = false;
            acknowledge(link, peer, event, route, outcome, receivedAt);
            pump(link, peer);
        });
    });
}

void AmbervaleInputServer::acknowledge(const LinkRef& link, const PeerRef& peer, const Peer::Pending& event,
                                       const Peer::Route& route, const AmbervaleInputInjector::Outcome& outcome,
                                       double receivedAt) {
    const double appliedAt = millisecondsSince1970Of(link->clock.date());
    const std::string path = outcome.path + (route.sessionKey ? "+session-geometry" : "");
    sendReply(peer, framed(AmbervaleInputAck::measured(event.frame.replySeq(), route.udid, outcome.applied, receivedAt,
                                                       appliedAt, event.frame.sentAt, route.sessionKey, path,
                                                       peer->countApplied())));
    finishEvent(link, peer);
    link->gate->post([server = link->server, udid = route.udid, type = event.event.type] {
        if (auto self = server.lock()) self->notifyApplied(udid, type);
    });
}

void AmbervaleInputServer::finishEvent(const LinkRef&, const PeerRef& peer) {
    if (peer->waitingEvents > 0) --peer->waitingEvents;
    peer->drained().cancel();
}

void AmbervaleInputServer::notifyApplied(const std::string& udid, const std::string& type) {
    if (onApplied) onApplied(udid, type);
}

AmbervaleInputRouting::DeviceDecision AmbervaleInputServer::decideDevice(const AmbervaleTouchEvent& event,
                                                                        const Frame& frame) const {
    return Routing::decide(askedUDID(event, frame),
                           deviceCatalog ? deviceCatalog->devices() : AmbervaleDeviceCatalog::Devices{});
}

bool AmbervaleInputServer::needsListing(const Routing::DeviceDecision& decision) const {
    return std::holds_alternative<Routing::Unknown>(decision) && deviceCatalog;
}

// Main actor. A device booted since the last listing is found by one fresh
// listing.
asio::awaitable<AmbervaleInputServer::Resolution> AmbervaleInputServer::resolve(AmbervaleTouchEvent event, Frame frame,
                                                                                PeerRef peer) {
    auto decision = decideDevice(event, frame);
    if (needsListing(decision)) {
        const auto catalog = deviceCatalog;
        decision = Routing::decide(askedUDID(event, frame), co_await catalog->refresh());
    }
    co_return settle(decision, event, frame, peer);
}

// Main actor: what the device check decided, as a reply, or as the route
// an injection takes on the peer's reader.
AmbervaleInputServer::Resolution AmbervaleInputServer::answered(std::optional<Bytes> reply) {
    Resolution resolution;
    resolution.reply = std::move(reply);
    return resolution;
}

AmbervaleInputServer::Resolution AmbervaleInputServer::settle(const Routing::DeviceDecision& decision,
                                                              const AmbervaleTouchEvent& event, const Frame& frame,
                                                              const PeerRef& peer) {
    const auto seq = frame.replySeq();
    if (const auto* ok = std::get_if<Routing::Ok>(&decision)) {
        if (peer->isClosed()) return {};
        const double receivedAt = millisecondsSince1970Of(clock_.date());
        const auto session = matchingSession(ok->udid);
        if (AmbervaleInputChannel::isSupportedEventType(event.type)) {
            Peer::Route route{askedUDID(event, frame), ok->udid, std::nullopt,
                              session ? session->engine->inputGeometry() : AmbervaleInputGeometry::zero(), clock_.now()};
            if (session) route.sessionKey = session->key;
            return {std::nullopt, std::move(route), receivedAt};
        }
        if (session) {
            session->engine->handleTouchEvent(event, peer->teammate);
            const double appliedAt = millisecondsSince1970Of(clock_.date());
            auto ack = framed(AmbervaleInputAck::measured(seq, ok->udid, true, receivedAt, appliedAt, frame.sentAt,
                                                          session->key, "session-engine", peer->countApplied()));
            notifyApplied(ok->udid, event.type);
            return {std::move(ack), std::nullopt, receivedAt};
        }
        return answered(framed(AmbervaleInputError::make(
                    ErrorCode::unsupportedEvent,
                    "\"" + event.type + "\" needs a live capture session for " + ok->udid +
                        ": hover/scroll are CGEvent in Simulator-window space, and screenshot/rotation go "
                        "through Simulator menus. Applied with no session: down, up, move, tap, swipe, "
                        "home, lock, appSwitcher, typeText, key.",
                    seq, ok->udid, listedOrNone(bootedDeviceList()))));
    }
    if (const auto* notBooted = std::get_if<Routing::NotBooted>(&decision)) {
        return answered(framed(AmbervaleInputError::make(
            ErrorCode::deviceNotBooted,
            "simulator " + notBooted->name + " (" + notBooted->udid + ") is " + notBooted->state +
                ", not Booted: the digitizer would drop the event silently. Boot it with `xcrun simctl "
                "boot " + notBooted->udid + "`.",
            seq, notBooted->udid, listedOrNone(bootedDeviceList()))));
    }
    const auto booted = bootedDeviceList();
    if (const auto* unknown = std::get_if<Routing::Unknown>(&decision)) {
        return answered(framed(AmbervaleInputError::make(ErrorCode::unknownDevice,
                                                 "unknown simulator " + unknown->udid +
                                                     ": not in `xcrun simctl list devices` on this Mac. Booted devices: " +
                                                     bootedText(booted),
                                                 seq, unknown->udid, listedOrNone(booted))));
    }
    return answered(framed(AmbervaleInputError::make(
        ErrorCode::missingUDID,
        "every event on this channel names its device: add \"udid\". Booted devices: " + bootedText(booted), seq,
        std::nullopt, listedOrNone(booted))));
}

// Main actor. Every relayed event has a peer of its own.
// Its replies are handed back to the actor, where the viewer they answer
// lives, and not at all once the server is gone.
namespace {

// Gives back one relayed event's place when the peer that carries it ends.
// Neither copied nor moved: each one gives back exactly the place it took.
struct RelayedPlace {
    explicit RelayedPlace(std::shared_ptr<std::atomic<std::size_t>> taken) : inFlight(std::move(taken)) {}
    RelayedPlace(const RelayedPlace&) = delete;
    RelayedPlace& operator=(const RelayedPlace&) = delete;
    ~RelayedPlace() { --*inFlight; }
    const std::shared_ptr<std::atomic<std::size_t>> inFlight;
};

}  // namespace

void AmbervaleInputServer::applyRelayed(AmbervaleTouchEvent event, const std::string& udid, RelayedOrigin origin,
                                        Peer::Reply reply) {
    if (!origin.admitted) return;
    auto& inFlight = relayedInFlight_[origin.viewer];
    if (!inFlight) inFlight = std::make_shared<std::atomic<std::size_t>>(0);
    if (*inFlight >= limits.maxRelayedPerViewer) {
        ++droppedRelayed_;
        return;
    }
    ++*inFlight;
    auto place = std::make_shared<RelayedPlace>(inFlight);
    if (relayedInFlight_.size() > limits.maxPeers) {
        std::erase_if(relayedInFlight_, [](const auto& entry) { return *entry.second == 0; });
    }
    auto onActor = [gate = gate_, reply = std::move(reply), place](Bytes bytes) {
        gate->post([reply, bytes = std::move(bytes)]() mutable { reply(std::move(bytes)); });
    };
    auto peer = std::make_shared<Peer>(0, std::move(onActor), nextReader());
    peer->teammate = std::move(origin.teammate);
    Frame frame;
    frame.frameType = "input";
    frame.udid = event.udid ? event.udid : std::optional<std::string>(udid);
    frame.seq = event.seq;
    frame.event = event;
    frame.isFlatEvent = true;
    asio::post(peer->queue, [link = makeLink(), peer, admitted = std::move(origin.admitted),
                             pending = Peer::Pending{std::move(event), std::move(frame)}] {
        if (admitted()) enqueue(link, peer, pending);
    });
}

}  // namespace velto
