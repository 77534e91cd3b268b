#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/wire/AmbervaleTouchEvent.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto {

// A viewer's connection on the media port, as the engines hold it. Its
// identity is the object: the engine keys its per-viewer state by the
// connection's address. Everything here is called, and calls back, on the
// main actor.
//
// A connection has one reader for its whole life. The reader hands every
// message it decodes to whichever engine holds the viewer at that moment
// (the handlers installed last), so a viewer that moves between engines has
// each message handled once, by the engine it was meant for.
//
// A connection that carries nothing (a tool that watches an engine as if it
// were a viewer) keeps the defaults: sends complete at once, nothing is read.
class IMediaViewerConnection {
public:
    enum class State { ready, failed, cancelled };

    // Called once the message has been handed to the network, or with the
    // error's description when it could not be.
    using SendCompletion = std::function<void(const std::optional<std::string>& error)>;

    struct Handlers {
        // Whoever installed them; only they can release them again.
        const void* owner = nullptr;
        // One decoded control message or input event, in arrival order.
        std::function<void(const AmbervaleTouchEvent& message)> message;
        // The viewer stopped sending: nothing at the end of its stream, else
        // what went wrong (a read error, an over-long message).
        std::function<void(const std::optional<std::string>& error)> readEnded;
        // Told after the fact, never from inside the call that changed it.
        std::function<void(State state, const std::string& error)> stateChanged;
    };

    virtual ~IMediaViewerConnection() = default;

    // Replaces the handlers; the next message goes to the new ones.
    virtual void setHandlers(Handlers /*handlers*/) {}
    // Removes the handlers when `owner` installed them; messages that arrive
    // while none are installed are not handled.
    virtual void releaseHandlers(const void* /*owner*/) {}
    // Starts the reader; later calls do nothing.
    virtual void start() {}
    // Sends `payload` as one framed message. Messages go out whole and in
    // the order they were handed over.
    virtual void send(std::shared_ptr<const Bytes> /*payload*/, SendCompletion completion) {
        if (completion) completion(std::nullopt);
    }
    virtual State state() const { return State::ready; }
    // The peer the viewer connected from (PeerProofs' key), whose proof lets
    // it in and whose viewers per session are limited; empty for the host's
    // own viewers (the loopback bridge's, a tool's), which are not.
    virtual std::string peer() const { return {}; }
    // What the viewers per session are counted by: the peer, and for a party
    // of this computer also the address it connected from, so that one
    // party's viewers never take another's share, and each address of the
    // owner's keeps its own as before.
    virtual std::string shareKey() const { return peer(); }
    // Whether the viewer may watch a target of this kind: what the proof
    // that admitted it lets it see.
    virtual bool mayWatch(const std::string& /*targetKind*/) const { return true; }
    // The teammate whose proof lets the viewer in now, whose programs are
    // the ones the viewer's input may start (a simulator screenshot); none
    // for the owner's viewers and the host's own.
    virtual std::optional<std::string> teammate() const { return std::nullopt; }
    // Closes the connection without waiting for it.
    virtual void cancel() = 0;
};

}  // namespace velto
