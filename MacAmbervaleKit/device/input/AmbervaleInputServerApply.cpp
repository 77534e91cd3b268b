// Applying an event that passed the credential check: the device must exist
// and be booted, the capture session that shows it lends its geometry (or
// takes the event itself), and the peer gets an acknowledgement with timings.

#include <boost/asio/post.hpp>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/device/AmbervaleDeviceCatalog.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputInjector.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputRouting.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputServer.hpp"
#include "MacAmbervaleKit/media/IMediaStreamEngine.hpp"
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

double millisecondsSince1970(Date date) {
    return std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
}

std::string bootedText(const std::vector<AmbervaleInputDevice>& booted) {
    if (booted.empty()) return "(none booted \xE2\x80\x94 `xcrun simctl boot <udid>`)";
    std::string text;
    for (const auto& device : booted) text += (text.empty() ? "" : ", ") + device.udid;
    return text;
}

std::optional<std::vector<AmbervaleInputDevice>> listedOrNone(std::vector<AmbervaleInputDevice> booted) {
    if (booted.empty()) return std::nullopt;
    return booted;
}

}  // namespace

std::vector<AmbervaleInputDevice> AmbervaleInputServer::inputDevices(
    const std::vector<AmbervaleSimulatorInfo>& devices,
    const std::function<std::optional<SessionMatch>(const std::string&)>& sessionLookup) {
    std::vector<AmbervaleInputDevice> listed;
    for (const auto& device : devices) {
        AmbervaleInputDevice entry{device.udid, device.name, device.state, std::nullopt, std::nullopt, 0, false};
        if (!device.runtime.empty()) entry.runtime = device.runtime;
        if (sessionLookup) {
            if (auto session = sessionLookup(AmbervaleMediaTargetKey::simulator(device.udid))) {
                entry.sessionKey = session->key;
                entry.hasSession = true;
            }
        }
        listed.push_back(std::move(entry));
    }
    return listed;
}

std::vector<AmbervaleInputDevice> AmbervaleInputServer::bootedDeviceList() const {
    if (!deviceCatalog) return {};
    std::vector<AmbervaleInputDevice> booted;
    for (auto& device : inputDevices(deviceCatalog->devices(), nullptr)) {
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

double AmbervaleInputServer::nowMs() const { return millisecondsSince1970(clock_.date()); }

void AmbervaleInputServer::finishEvent(const std::shared_ptr<Peer>& peer) {
    if (peer->waitingEvents > 0) --peer->waitingEvents;
    peer->drained().cancel();
}

AmbervaleInputRouting::DeviceDecision AmbervaleInputServer::decideDevice(const AmbervaleTouchEvent& event,
                                                                        const Frame& frame) const {
    const std::optional<std::string> asked = event.udid ? event.udid : frame.udid;
    return Routing::decide(asked, deviceCatalog ? deviceCatalog->devices() : AmbervaleDeviceCatalog::Devices{});
}

bool AmbervaleInputServer::needsListing(const Routing::DeviceDecision& decision) const {
    return std::holds_alternative<Routing::Unknown>(decision) && deviceCatalog;
}

// An event whose device the catalog knows is handed on at once, without a
// further turn of the actor: a stream of moves reaches the device one thread
// hop after it was read. One naming an unknown device waits for a fresh
// listing, and the peer's later events wait behind it, so none overtakes it.
void AmbervaleInputServer::startEvent(AmbervaleTouchEvent event, Frame frame, const std::shared_ptr<Peer>& peer) {
    if (peer->awaitingListing) {
        peer->parkedEvents.emplace_back(std::move(event), std::move(frame));
        return;
    }
    auto decision = decideDevice(event, frame);
    if (!needsListing(decision)) {
        applyDecision(decision, event, frame, peer);
        return;
    }
    peer->awaitingListing = true;
    actor_.spawn(applyAfterListing(std::move(event), std::move(frame), peer));
}

asio::awaitable<void> AmbervaleInputServer::applyAfterListing(AmbervaleTouchEvent event, Frame frame,
                                                              std::shared_ptr<Peer> peer) {
    const auto self = shared_from_this();
    co_await applyEvent(std::move(event), std::move(frame), peer);
    peer->awaitingListing = false;
    while (!peer->awaitingListing && !peer->parkedEvents.empty() && !peer->isClosed()) {
        auto [parked, parkedFrame] = std::move(peer->parkedEvents.front());
        peer->parkedEvents.pop_front();
        startEvent(std::move(parked), std::move(parkedFrame), peer);
    }
}

// A device booted since the last listing is found by one fresh listing.
asio::awaitable<void> AmbervaleInputServer::applyEvent(AmbervaleTouchEvent event, Frame frame, std::shared_ptr<Peer> peer) {
    const auto self = shared_from_this();
    auto decision = decideDevice(event, frame);
    if (needsListing(decision)) {
        const auto catalog = deviceCatalog;
        const std::optional<std::string> asked = event.udid ? event.udid : frame.udid;
        decision = Routing::decide(asked, co_await catalog->refresh());
    }
    applyDecision(decision, event, frame, peer);
}

void AmbervaleInputServer::applyDecision(const Routing::DeviceDecision& decision, const AmbervaleTouchEvent& event,
                                         const Frame& frame, const std::shared_ptr<Peer>& peer) {
    const auto seq = frame.replySeq();
    if (const auto* ok = std::get_if<Routing::Ok>(&decision)) {
        if (!peer->isClosed()) {
            const double receivedAt = nowMs();
            const auto session = matchingSession(ok->udid);
            if (AmbervaleInputChannel::isSupportedEventType(event.type)) {
                inject(event, frame, peer, ok->udid, session, receivedAt);
                return;
            }
            if (session) {
                session->engine->handleTouchEvent(event);
                const double appliedAt = nowMs();
                send(peer, AmbervaleInputAck::measured(seq, ok->udid, true, receivedAt, appliedAt, frame.sentAt,
                                                       session->key, "session-engine", peer->countApplied()));
                if (onApplied) onApplied(ok->udid, event.type);
            } else {
                const auto booted = bootedDeviceList();
                send(peer, AmbervaleInputError::make(
                               ErrorCode::unsupportedEvent,
                               "\"" + event.type + "\" needs a live capture session for " + ok->udid +
                                   ": hover/scroll are CGEvent in Simulator-window space, and screenshot/rotation go "
                                   "through Simulator menus. Applied with no session: down, up, move, tap, swipe, "
                                   "home, lock, appSwitcher, typeText, key.",
                               seq, ok->udid, listedOrNone(booted)));
            }
        }
    } else if (const auto* notBooted = std::get_if<Routing::NotBooted>(&decision)) {
        send(peer, AmbervaleInputError::make(
                       ErrorCode::deviceNotBooted,
                       "simulator " + notBooted->name + " (" + notBooted->udid + ") is " + notBooted->state +
                           ", not Booted: the digitizer would drop the event silently. Boot it with `xcrun simctl "
                           "boot " + notBooted->udid + "`.",
                       seq, notBooted->udid, listedOrNone(bootedDeviceList())));
    } else if (const auto* unknown = std::get_if<Routing::Unknown>(&decision)) {
        const auto booted = bootedDeviceList();
        send(peer, AmbervaleInputError::make(ErrorCode::unknownDevice,
                                             "unknown simulator " + unknown->udid +
                                                 ": not in `xcrun simctl list devices` on this Mac. Booted devices: " +
                                                 bootedText(booted),
                                             seq, unknown->udid, listedOrNone(booted)));
    } else {
        const auto booted = bootedDeviceList();
        send(peer, AmbervaleInputError::make(
                       ErrorCode::missingUDID,
                       "every event on this channel names its device: add \"udid\". Booted devices: " + bootedText(booted),
                       seq, std::nullopt, listedOrNone(booted)));
    }
    finishEvent(peer);
}

// The injection blocks for the event's own timing, so it runs on the peer's
// strand; the acknowledgement is written back on the main actor, which owns
// the connection.
void AmbervaleInputServer::inject(const AmbervaleTouchEvent& event, const Frame& frame, const std::shared_ptr<Peer>& peer,
                                  const std::string& udid, std::optional<SessionMatch> session, double receivedAt) {
    const AmbervaleInputGeometry geometry =
        session ? session->engine->inputGeometry() : AmbervaleInputGeometry::zero();
    std::optional<std::string> sessionKey;
    if (session) sessionKey = session->key;
    const std::weak_ptr<AmbervaleInputServer> weak = weak_from_this();
    asio::post(peer->queue, [weak, hid = hid_, &clock = clock_, &actor = actor_, peer, event, udid, geometry,
                             sessionKey, receivedAt, seq = frame.replySeq(), sentAt = frame.sentAt] {
        if (peer->isClosed()) {
            asio::post(actor.context(), [weak, peer] {
                if (auto server = weak.lock()) server->finishEvent(peer);
            });
            return;
        }
        const auto outcome = AmbervaleInputInjector::inject(*hid, event, udid, geometry, peer->stopToken());
        const double appliedAt = millisecondsSince1970(clock.date());
        const std::int64_t total = peer->countApplied();
        const std::string path = outcome.path + (sessionKey ? "+session-geometry" : "");
        const auto ack =
            AmbervaleInputAck::measured(seq, udid, outcome.applied, receivedAt, appliedAt, sentAt, sessionKey, path, total);
        asio::post(actor.context(), [weak, peer, ack, udid, type = event.type] {
            const auto server = weak.lock();
            if (!server) return;
            server->send(peer, ack);
            server->finishEvent(peer);
            if (server->onApplied) server->onApplied(udid, type);
        });
    });
}

void AmbervaleInputServer::applyRelayed(AmbervaleTouchEvent event, const std::string& udid, Peer::Reply reply) {
    auto peer = std::make_shared<Peer>(0, std::move(reply), asio::make_strand(workers()));
    Frame frame;
    frame.frameType = "input";
    frame.udid = event.udid ? event.udid : std::optional<std::string>(udid);
    frame.seq = event.seq;
    frame.event = event;
    frame.isFlatEvent = true;
    ++peer->waitingEvents;
    actor_.spawn(applyEvent(std::move(event), std::move(frame), std::move(peer)));
}

}  // namespace velto
