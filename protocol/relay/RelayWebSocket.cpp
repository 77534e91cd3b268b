// The one translation unit that compiles Beast: every WebSocket of the relay
// tunnel and of the client bridge goes through here.
#include "protocol/relay/RelayWebSocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <deque>
#include <variant>

namespace velto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TLSStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// How long a close handshake may take before the socket is simply closed.
constexpr auto closeHandshakeLimit = std::chrono::seconds(5);
// How long a cancelled connection may take to write out what was queued
// before it; a peer that stops reading is then simply dropped.
constexpr auto flushLimit = std::chrono::seconds(30);
// Room for one whole data frame of a 64 KiB read and its header, so a frame
// goes out in one write.
constexpr std::size_t kWriteBufferBytes = 64 * 1024 + 64;

bool isLoopback(const tcp::endpoint& endpoint) { return endpoint.address().is_loopback(); }

std::string hostHeader(const RelayURL& url) {
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    bool defaultPort = url.port == (url.secure ? 443 : 80);
    return defaultPort ? host : host + ":" + std::to_string(url.port);
}

bool isIPLiteral(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

struct RelayWebSocket::Impl : std::enable_shared_from_this<RelayWebSocket::Impl> {
    asio::any_io_executor executor;
    Options options;
    Events events;
    tcp::resolver resolver;
    asio::steady_timer flushTimer;
    std::optional<asio::ssl::context> tlsContext;
    std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TLSStream>> stream;
    beast::flat_buffer readBuffer;
    std::deque<std::string> writeQueue;
    std::size_t queued = 0;
    bool writing = false;
    bool pinging = false;
    bool reading = false;
    bool readPaused = false;
    bool open = false;
    bool done = false;  // lost or cancelled: no more events
    bool closing = false;  // cancelled while open: write out the queue, then close

    Impl(asio::any_io_executor ex, Options opts, Events evs)
        : executor(ex), options(std::move(opts)), events(std::move(evs)), resolver(ex), flushTimer(ex) {}

    template <class F>
    void withStream(F&& f) {
        if (auto* plain = std::get_if<std::unique_ptr<PlainStream>>(&stream)) {
            f(**plain);
        } else if (auto* tls = std::get_if<std::unique_ptr<TLSStream>>(&stream)) {
            f(**tls);
        }
    }

    void closeSocket() {
        resolver.cancel();
        withStream([](auto& ws) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
        });
    }

    void lose(const std::string& reason) {
        if (done) return;
        done = true;
        open = false;
        closeSocket();
        auto onLost = std::move(events.onLost);
        events = {};
        if (onLost) onLost(reason);
    }

    void fail(const boost::system::error_code& ec) {
        if (ec == websocket::error::message_too_big) {
            lose("relay message too large");
            return;
        }
        lose(ec.message());
    }

    void start(const RelayURL& url) {
        if (url.secure) {
            try {
                tlsContext.emplace(asio::ssl::context::tls_client);
                tlsContext->set_default_verify_paths();
                if (options.tls.caFile) tlsContext->load_verify_file(*options.tls.caFile);
                tlsContext->set_verify_mode(asio::ssl::verify_peer);
                tlsContext->set_verify_callback(asio::ssl::host_name_verification(url.host));
            } catch (const boost::system::system_error& error) {
                asio::post(executor, [self = shared_from_this(), message = std::string(error.code().message())] {
                    self->lose(message);
                });
                return;
            }
            stream = std::make_unique<TLSStream>(executor, *tlsContext);
        } else {
            stream = std::make_unique<PlainStream>(executor);
        }
        resolver.async_resolve(url.host, std::to_string(url.port),
                               [self = shared_from_this(), url](boost::system::error_code ec,
                                                                tcp::resolver::results_type results) {
                                   self->onResolved(ec, std::move(results), url);
                               });
    }

    void onResolved(boost::system::error_code ec, tcp::resolver::results_type results, const RelayURL& url) {
        if (done) return;
        if (ec) return fail(ec);
        if (!url.secure) {
            for (const auto& entry : results) {
                if (!isLoopback(entry.endpoint())) return lose("plain ws is allowed to loopback only");
            }
        }
        withStream([&](auto& ws) {
            beast::get_lowest_layer(ws).async_connect(
                results, [self = shared_from_this(), url](boost::system::error_code connectError,
                                                          const tcp::endpoint&) {
                    self->onConnected(connectError, url);
                });
        });
    }

    void onConnected(boost::system::error_code ec, const RelayURL& url) {
        if (done) return;
        if (ec) return fail(ec);
        withStream([](auto& ws) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
        });
        if (auto* tls = std::get_if<std::unique_ptr<TLSStream>>(&stream)) {
            auto& ssl = (*tls)->next_layer();
            if (!isIPLiteral(url.host) && !SSL_set_tlsext_host_name(ssl.native_handle(), url.host.c_str())) {
                return lose("TLS server name could not be set");
            }
            ssl.async_handshake(asio::ssl::stream_base::client,
                                [self = shared_from_this(), url](boost::system::error_code tlsError) {
                                    if (self->done) return;
                                    if (tlsError) return self->fail(tlsError);
                                    self->handshake(url);
                                });
            return;
        }
        handshake(url);
    }

    void handshake(const RelayURL& url) {
        withStream([&](auto& ws) {
            ws.read_message_max(options.maxMessageSize);
            ws.auto_fragment(false);
            // A client masks what it sends, through this buffer: at the
            // default 4 KiB each 64 KiB data frame left as sixteen writes,
            // and the uplink crawled at a tenth of the downlink.
            ws.write_buffer_bytes(kWriteBufferBytes);
            ws.binary(true);
            ws.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
                auto self = weak.lock();
                if (!self || self->done || kind != websocket::frame_type::pong) return;
                if (self->events.onPong) self->events.onPong();
            });
            ws.async_handshake(hostHeader(url), url.target,
                               [self = shared_from_this()](boost::system::error_code ec) { self->onHandshake(ec); });
        });
    }

    void onHandshake(boost::system::error_code ec) {
        if (done) return;
        if (ec) return fail(ec);
        open = true;
        if (events.onOpen) events.onOpen();
        if (done) return;
        readNext();
        writeNext();
    }

    void readNext() {
        if (done || !open || reading || readPaused) return;
        reading = true;
        withStream([&](auto& ws) {
            ws.async_read(readBuffer, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                self->onRead(ec);
            });
        });
    }

    std::string closeReason() {
        std::string reason;
        withStream([&](auto& ws) {
            const auto& close = ws.reason();
            if (!close.reason.empty()) {
                reason.assign(close.reason.data(), close.reason.size());
            } else {
                reason = "ws close " + std::to_string(static_cast<unsigned>(close.code));
            }
        });
        return reason;
    }

    void onRead(boost::system::error_code ec) {
        reading = false;
        if (done) return;
        if (ec == websocket::error::closed) return lose(closeReason());
        if (ec) return fail(ec);
        std::string message = beast::buffers_to_string(readBuffer.data());
        readBuffer.consume(readBuffer.size());
        if (events.onMessage) events.onMessage(std::move(message));
        readNext();
    }

    void writeNext() {
        if (!(open || closing) || writing || writeQueue.empty()) return;
        writing = true;
        withStream([&](auto& ws) {
            ws.async_write(asio::buffer(writeQueue.front()),
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                               self->onWritten(ec);
                           });
        });
    }

    void onWritten(boost::system::error_code ec) {
        writing = false;
        if (closing) {
            if (ec) return closeSocket();
            writeQueue.pop_front();
            if (writeQueue.empty()) return closeHandshake();
            return writeNext();
        }
        if (done) return;
        if (ec) return fail(ec);
        bool wasFull = queued >= options.drainedBelow;
        queued -= writeQueue.front().size();
        writeQueue.pop_front();
        writeNext();
        if (wasFull && queued < options.drainedBelow && events.onDrained) events.onDrained();
    }

    void sendPing() {
        if (done || !open || pinging) return;
        pinging = true;
        withStream([&](auto& ws) {
            ws.async_ping({}, [self = shared_from_this()](boost::system::error_code ec) {
                self->pinging = false;
                if (!self->done && ec && ec != asio::error::operation_aborted) self->fail(ec);
            });
        });
    }

    // What was queued before the cancel still leaves, in order, then the
    // close; a peer that does not take it within flushLimit is dropped.
    void cancel() {
        if (done) return;
        done = true;
        events = {};
        queued = 0;
        if (!open) {
            writeQueue.clear();
            closeSocket();
            return;
        }
        open = false;
        closing = true;
        flushTimer.expires_after(flushLimit);
        flushTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->closeSocket();
        });
        if (!writing && writeQueue.empty()) closeHandshake();
        writeNext();
    }

    void closeHandshake() {
        withStream([&](auto& ws) {
            websocket::stream_base::timeout limits{};
            limits.handshake_timeout = closeHandshakeLimit;
            limits.idle_timeout = websocket::stream_base::none();
            limits.keep_alive_pings = false;
            ws.set_option(limits);
            ws.async_close(websocket::close_code::going_away,
                           [self = shared_from_this()](boost::system::error_code) {
                               self->flushTimer.cancel();
                               self->closeSocket();
                           });
        });
    }
};

std::shared_ptr<RelayWebSocket> RelayWebSocket::create(asio::any_io_executor executor, Options options,
                                                       Events events) {
    auto impl = std::make_shared<Impl>(executor, std::move(options), std::move(events));
    return std::shared_ptr<RelayWebSocket>(new RelayWebSocket(std::move(impl)));
}

RelayWebSocket::RelayWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Dropping the last handle ends the connection quietly; pending handlers keep
// the connection's state alive until they have run.
RelayWebSocket::~RelayWebSocket() {
    asio::post(impl_->executor, [impl = impl_] { impl->cancel(); });
}

void RelayWebSocket::open(const RelayURL& url) { impl_->start(url); }

void RelayWebSocket::send(std::string message) {
    if (impl_->done) return;
    impl_->queued += message.size();
    impl_->writeQueue.push_back(std::move(message));
    impl_->writeNext();
}

std::size_t RelayWebSocket::queuedBytes() const { return impl_->queued; }

void RelayWebSocket::ping() { impl_->sendPing(); }

void RelayWebSocket::setReadPaused(bool paused) {
    impl_->readPaused = paused;
    impl_->readNext();
}

bool RelayWebSocket::isOpen() const { return impl_->open; }

void RelayWebSocket::cancel() { impl_->cancel(); }

}  // namespace velto
