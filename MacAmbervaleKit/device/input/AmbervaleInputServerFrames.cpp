// What a whole frame means: the control requests, arming a connection with a
// ticket or the pairing PIN, and the credential check before an event is
// applied.

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputServer.hpp"
#include "protocol/wire/AmbervaleInputChannel.hpp"
#include "protocol/wire/AmbervaleInputError.hpp"
#include "protocol/wire/AmbervaleInputHello.hpp"

namespace velto {

namespace asio = boost::asio;

namespace {

using ErrorCode = AmbervaleInputChannel::ErrorCode;

constexpr const char* kNotAFrame =
    "expected a JSON frame: {\"type\":\"input\",\"udid\":\xE2\x80\xA6,\"event\":{\xE2\x80\xA6}} or a flat touch event "
    "{\"type\":\"tap\",\"x\":0.5,\"y\":0.5,\"udid\":\xE2\x80\xA6}";

std::string carriesNoEvent(const std::string& type) {
    return "\"" + type +
           "\" carries no event: send {\"type\":\"input\",\"udid\":\xE2\x80\xA6,\"event\":{\xE2\x80\xA6}} or a flat "
           "touch event with x and y.";
}

}  // namespace

// Ping is answered on the peer's reader; the capacity report and the
// credential checks are the main actor's, and the peer's later frames wait
// for their answer.
asio::awaitable<void> AmbervaleInputServer::handleInputFrame(LinkRef link, PeerRef peer, std::string payload) {
    auto frame = Frame::decode(payload);
    if (!frame) {
        sendReply(peer, framed(AmbervaleInputError::make(ErrorCode::badRequest, kNotAFrame)));
        co_return;
    }
    const std::int64_t inputPort = link->inputPort;
    switch (AmbervaleInputChannel::parseRequest(frame->frameType).value_or(AmbervaleInputChannel::Request::input)) {
        case AmbervaleInputChannel::Request::inputHello: {
            const auto hello = [&](AmbervaleInputServer& server) { return server.handleInputHello(*frame, peer); };
            auto answer = co_await onMain<CredentialAnswer>(link, hello);
            if (answer.armed) {
                peer->armed = true;
                peer->proven = true;
                sendReply(peer, std::move(answer.reply));
            } else {
                refuseCredential(link, peer, std::move(answer.reply), answer.refusedPresented);
            }
            co_return;
        }
        case AmbervaleInputChannel::Request::inputInfo: {
            const auto report = [](AmbervaleInputServer& server) { return server.capacityReply(); };
            sendReply(peer, co_await onMain<std::optional<Bytes>>(link, report));
            co_return;
        }
        case AmbervaleInputChannel::Request::inputPing:
            sendReply(peer, framedJSON([inputPort] { return Json{{"type", "inputPong"}, {"inputPort", inputPort}}; }));
            co_return;
        case AmbervaleInputChannel::Request::input:
            break;
    }
    if (!frame->event) {
        sendReply(peer, framed(AmbervaleInputError::make(ErrorCode::badRequest, carriesNoEvent(frame->frameType),
                                                         frame->seq, frame->udid)));
        co_return;
    }
    auto event = *frame->event;
    co_await handleInputEvent(std::move(link), std::move(peer), std::move(event), std::move(*frame));
}

// Main actor. A ticket, when one is given, decides alone; the PIN is not
// looked at.
AmbervaleInputServer::CredentialAnswer AmbervaleInputServer::handleInputHello(const Frame& frame, const PeerRef& peer) {
    const std::int64_t inputPort = boundPort().value_or(port);
    if (frame.ticket && !frame.ticket->empty()) {
        try {
            if (!authorizeTicket) throw std::runtime_error("ticket_invalid");
            peer->teammate = authorizeTicket(*frame.ticket);
        } catch (const std::exception& error) {
            return {framed(AmbervaleInputError::make(ErrorCode::credentialRequired,
                                                     std::string("ticket rejected: ") + error.what(), frame.seq)),
                    false, true};
        }
        return {framed(AmbervaleInputHello{"inputHello", true, true, inputPort, "ticket",
                                           "connection armed by capability ticket"}),
                true, false};
    }
    const bool pinGiven = AmbervaleLanAuth::pinPresent(frame.pin);
    if (pinGiven && checkPIN(*frame.pin, peer)) {
        peer->teammate.reset();
        logAuth("input peer #" + std::to_string(peer->id) + " armed by pin");
        return {framed(AmbervaleInputHello{"inputHello", true, true, inputPort, "pin", "connection armed by pairing PIN"}),
                true, false};
    }
    return {framed(AmbervaleInputError::make(
                ErrorCode::credentialRequired,
                "inputHello needs a valid ticket or pin: " + std::string(AmbervaleLanAuth::credentialRequiredMessage),
                frame.seq)),
            false, pinGiven};
}

// An armed connection needs nothing more; a PIN that comes with the event is
// checked on the main actor.
asio::awaitable<void> AmbervaleInputServer::handleInputEvent(LinkRef link, PeerRef peer, AmbervaleTouchEvent event,
                                                             Frame frame) {
    const bool pinGiven = AmbervaleLanAuth::pinPresent(frame.pin);
    bool allowed = peer->armed;
    if (!allowed && pinGiven) {
        const auto check = [&](AmbervaleInputServer& server) { return server.checkPIN(frame.pin, peer); };
        allowed = co_await onMain<bool>(link, check);
    }
    if (!allowed) {
        // A client that floods refused events writes one line a second.
        link->refusalLog->logLine(peer->source, link->clock.now(),
                                  "input peer #" + std::to_string(peer->id) + " refused " +
                                      LogLineText::clientText(event.type) + " (no credential)",
                                  "auth");
        refuseCredential(link, peer,
                         framed(AmbervaleInputError::make(ErrorCode::credentialRequired,
                                                          std::string(AmbervaleLanAuth::credentialRequiredMessage),
                                                          frame.replySeq(), frame.udid ? frame.udid : event.udid)),
                         pinGiven);
        co_return;
    }
    peer->proven = true;
    enqueue(link, peer, Peer::Pending{std::move(event), std::move(frame)});
}

// Main actor. Every PIN goes through the host-wide limiter, so guesses here
// count with those on the SSH and agent ports.
bool AmbervaleInputServer::checkPIN(const std::optional<std::string>& pin, const PeerRef& peer) {
    if (!verifyPIN || !AmbervaleLanAuth::pinPresent(pin)) return false;
    if (!pinAttempts) return verifyPIN(*pin);
    return pinAttempts->attempt(peer->source, [&] { return verifyPIN(*pin); });
}

std::optional<Bytes> AmbervaleInputServer::capacityReply() {
    return framed(capacityProvider ? capacityProvider()
                                   : AmbervaleWorkerCapacity::empty(workerName, boundPort().value_or(port)));
}

// Only a credential that was presented and refused counts toward closing;
// a frame that carried none is answered and nothing more.
void AmbervaleInputServer::refuseCredential(const LinkRef& link, const PeerRef& peer, std::optional<Bytes> reply,
                                            bool presented) {
    sendReply(peer, std::move(reply));
    if (!presented || peer->isRelayed()) return;
    if (++peer->refusedCredentials < link->limits.closingCredentialRefusal) return;
    logPeerLine(*link->refusalLog, link->clock, *peer, "refused credentials",
                "input peer #" + std::to_string(peer->id) + " closed after " +
                    std::to_string(peer->refusedCredentials) + " refused credentials",
                "auth");
    closePeer(link, peer);
}

}  // namespace velto
