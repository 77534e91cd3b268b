#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/relay/RelayURL.hpp"

namespace velto {

// How a wss connection checks its peer. Verification is always on: the
// system trust store, the host name and SNI; `caFile` adds one more trusted
// CA (a test CA, or a private relay's).
struct RelayTLSOptions {
    std::optional<std::string> caFile;
};

// One client WebSocket to the relay, message in, message out. It is the only
// place that compiles Beast, so the tunnel and the bridge stay light.
//
// Every call and every event runs on the executor given at creation (a
// strand). Plain ws is refused unless the host resolves to loopback only.
// After cancel() no event is delivered again.
class RelayWebSocket : public std::enable_shared_from_this<RelayWebSocket> {
public:
    struct Events {
        std::function<void()> onOpen;
        // A binary or text message, as its bytes.
        std::function<void(std::string message)> onMessage;
        std::function<void()> onPong;
        // The bytes waiting to be written fell below `drainedBelow` again.
        std::function<void()> onDrained;
        // The connection ended without cancel(): failure, refusal or a close
        // by the peer. Delivered at most once. The reason is the close reason
        // when the peer gave one, else "ws close <code>", else the error.
        std::function<void(std::string reason)> onLost;
    };

    struct Options {
        RelayTLSOptions tls;
        std::size_t maxMessageSize = 1024 * 1024;
        std::size_t drainedBelow = 4 * 1024 * 1024;
    };

    static std::shared_ptr<RelayWebSocket> create(boost::asio::any_io_executor executor, Options options,
                                                  Events events);
    ~RelayWebSocket();

    // Resolves, connects, does TLS when wss, then the WebSocket handshake.
    void open(const RelayURL& url);
    // Queues one binary message; messages leave in the order queued.
    void send(std::string message);
    // Bytes queued and not yet written.
    std::size_t queuedBytes() const;
    // One ping; ignored while the previous ping is still being written.
    void ping();
    // While paused, no further message is read (flow control).
    void setReadPaused(bool paused);
    bool isOpen() const;
    // Closes with 1001 (going away) and no reason, or drops the connection
    // when it is not open yet. Silent: no event follows.
    void cancel();

    struct Impl;

private:
    explicit RelayWebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace velto
