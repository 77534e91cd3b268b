// What a whole frame means: the control requests, arming a connection with a
// ticket or the pairing PIN, and the credential check before an event is
// applied.

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputServer.hpp"
#include "protocol/wire/AmbervaleInputChannel.hpp"
#include "protocol/wire/AmbervaleInputError.hpp"
#include "protocol/wire/AmbervaleInputHello.hpp"

namespace velto {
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

void logAuth(const std::string& message) { AmbervaleFileLogger::logLine(message, "auth"); }

}  // namespace

void AmbervaleInputServer::handleInputFrame(std::string_view payload, const std::shared_ptr<Peer>& peer) {
    const auto frame = Frame::decode(payload);
    if (!frame) {
        send(peer, AmbervaleInputError::make(ErrorCode::badRequest, kNotAFrame));
        return;
    }
    const std::int64_t inputPort = boundPort().value_or(port);
    switch (AmbervaleInputChannel::parseRequest(frame->frameType).value_or(AmbervaleInputChannel::Request::input)) {
        case AmbervaleInputChannel::Request::inputHello:
            handleInputHello(*frame, peer);
            return;
        case AmbervaleInputChannel::Request::inputInfo:
            send(peer, capacityProvider ? capacityProvider() : AmbervaleWorkerCapacity::empty(workerName, inputPort));
            return;
        case AmbervaleInputChannel::Request::inputPing:
            sendJSON(peer, [inputPort] { return Json{{"type", "inputPong"}, {"inputPort", inputPort}}; });
            return;
        case AmbervaleInputChannel::Request::input:
            break;
    }
    if (!frame->event) {
        send(peer, AmbervaleInputError::make(ErrorCode::badRequest, carriesNoEvent(frame->frameType), frame->seq,
                                             frame->udid));
        return;
    }
    handleInputEvent(*frame->event, *frame, peer);
}

// A ticket, when one is given, decides alone; the PIN is not looked at.
void AmbervaleInputServer::handleInputHello(const Frame& frame, const std::shared_ptr<Peer>& peer) {
    const std::int64_t inputPort = boundPort().value_or(port);
    if (frame.ticket && !frame.ticket->empty()) {
        try {
            if (!authorizeTicket) throw std::runtime_error("ticket_invalid");
            authorizeTicket(*frame.ticket);
        } catch (const std::exception& error) {
            refuseCredential(peer, frame.seq, std::nullopt, std::string("ticket rejected: ") + error.what(), true);
            return;
        }
        peer->armed = true;
        send(peer, AmbervaleInputHello{"inputHello", true, true, inputPort, "ticket", "connection armed by capability ticket"});
        return;
    }
    if (AmbervaleLanAuth::pinPresent(frame.pin)) {
        if (checkPIN(*frame.pin, peer)) {
            peer->armed = true;
            logAuth("input peer #" + std::to_string(peer->id) + " armed by pin");
            send(peer, AmbervaleInputHello{"inputHello", true, true, inputPort, "pin", "connection armed by pairing PIN"});
            return;
        }
    }
    refuseCredential(peer, frame.seq, std::nullopt,
                     "inputHello needs a valid ticket or pin: " + std::string(AmbervaleLanAuth::credentialRequiredMessage),
                     AmbervaleLanAuth::pinPresent(frame.pin));
}

void AmbervaleInputServer::handleInputEvent(const AmbervaleTouchEvent& event, const Frame& frame,
                                            const std::shared_ptr<Peer>& peer) {
    const bool pinGiven = AmbervaleLanAuth::pinPresent(frame.pin);
    if (!AmbervaleLanAuth::allowsInput(peer->armed, frame.pin,
                                       [&](const std::string& pin) { return checkPIN(pin, peer); })) {
        logAuth("input peer #" + std::to_string(peer->id) + " refused " + LogLineText::escaped(event.type) +
                " (no credential)");
        refuseCredential(peer, frame.replySeq(), frame.udid ? frame.udid : event.udid,
                         std::string(AmbervaleLanAuth::credentialRequiredMessage), pinGiven);
        return;
    }
    ++peer->waitingEvents;
    startEvent(event, frame, peer);
}

// Every PIN goes through the host-wide limiter, so guesses here count with
// those on the SSH and agent ports.
bool AmbervaleInputServer::checkPIN(const std::optional<std::string>& pin, const std::shared_ptr<Peer>& peer) {
    if (!verifyPIN || !AmbervaleLanAuth::pinPresent(pin)) return false;
    if (!pinAttempts) return verifyPIN(*pin);
    return pinAttempts->attempt(peer->source, [&] { return verifyPIN(*pin); });
}

// Only a credential that was presented and refused counts toward closing;
// a frame that carried none is answered and nothing more.
void AmbervaleInputServer::refuseCredential(const std::shared_ptr<Peer>& peer, std::optional<std::int64_t> seq,
                                            std::optional<std::string> udid, std::string message,
                                            bool presented) {
    send(peer, AmbervaleInputError::make(ErrorCode::credentialRequired, std::move(message), seq, std::move(udid)));
    if (!presented || peer->isRelayed()) return;
    if (++peer->refusedCredentials < limits.closingCredentialRefusal) return;
    logAuth("input peer #" + std::to_string(peer->id) + " closed after " + std::to_string(peer->refusedCredentials) +
            " refused credentials");
    closePeer(peer);
}

}  // namespace velto
