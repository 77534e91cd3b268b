// The one translation unit of the media HTTP bridge that compiles Beast: it
// carries each connection's bytes. Reading the head, parsing it and laying
// out the answers are the bridge's own (MediaHTTPHeadReader, parseRequest,
// MediaHTTPResponse), because their byte-exact rules differ from Beast's
// parser (a request line without a version is accepted) and its fields
// (which keep insertion order, where answers list headers sorted by name).
#include "MacAmbervaleKit/media/AmbervaleMediaHTTPServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <span>
#include <variant>
#include <stop_token>

#include "MacAmbervaleKit/core/AmbervaleTCPListener.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/media/MediaHTTPHeadReader.hpp"
#include "MacAmbervaleKit/media/MediaHTTPRequest.hpp"
#include "MacAmbervaleKit/media/MediaHTTPRouter.hpp"
#include "MacAmbervaleKit/media/SSESubscriber.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

std::string orText(const std::optional<std::string>& value, const std::string& fallback) {
    return escapedForLog(value.value_or(fallback));
}

}  // namespace

// One accepted connection: reads the head, hands it to the server, and then
// either sends one answer and ends, or carries an event stream.
class AmbervaleMediaHTTPServer::Connection final : public std::enable_shared_from_this<Connection>,
                                                   public SSESubscriber::EventSink {
public:
    Connection(asio::ip::tcp::socket socket, std::string peer, std::weak_ptr<AmbervaleMediaHTTPServer> server,
               Clock& clock)
        : stream_(std::move(socket)), peer_(std::move(peer)), server_(std::move(server)), clock_(clock) {}

    const std::string& peer() const { return peer_; }

    ~Connection() override { deadline_.request_stop(); }

    void start() {
        startDeadline();
        readHead();
    }

    // Sends the answer as one message and ends the connection.
    void answer(const MediaHTTPResponse& response) {
        deadline_.request_stop();
        enqueue(std::make_shared<const std::string>(response.bytes()), [self = shared_from_this()](auto error) {
            if (error) logMedia("media http send failed: " + *error);
            self->cancel();
        });
    }

    // Sends the stream's head (its result is not looked at: the event writes
    // report a broken connection) and watches for the browser leaving.
    void beginStream(std::string head, std::weak_ptr<SSESubscriber> subscriber) {
        deadline_.request_stop();
        subscriber_ = std::move(subscriber);
        enqueue(std::make_shared<const std::string>(std::move(head)), [](auto) {});
        watchForClose();
    }

    void write(std::shared_ptr<const std::string> bytes, Completion done) override {
        enqueue(std::move(bytes), std::move(done));
    }

    void cancel() override {
        if (cancelled_) return;
        cancelled_ = true;
        deadline_.request_stop();
        boost::system::error_code ignored;
        auto& socket = stream_.socket();
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

private:
    struct Outgoing {
        std::shared_ptr<const std::string> bytes;
        Completion done;
    };

    void startDeadline() {
        asio::co_spawn(
            stream_.get_executor(),
            [weak = weak_from_this(), clock = &clock_, stop = deadline_.get_token()]() -> asio::awaitable<void> {
                if (!co_await clock->sleep(kHeadDeadline, stop)) co_return;
                if (auto self = weak.lock()) self->headTimedOut();
            },
            asio::detached);
    }

    void headTimedOut() {
        if (headDone_ || cancelled_) return;
        headDone_ = true;
        boost::system::error_code ignored;
        stream_.socket().cancel(ignored);
        answer(MediaHTTPRouter::badRequest());
    }

    void readHead() {
        stream_.async_read_some(buffer_.prepare(MediaHTTPHeadReader::kMaxReceiveBytes),
                                [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                                    self->receiveRequestHead(error, count);
                                });
    }

    void receiveRequestHead(const boost::system::error_code& error, std::size_t count) {
        if (headDone_ || cancelled_) return;
        buffer_.commit(count);
        const auto data = buffer_.cdata();
        const auto outcome =
            reader_.feed(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
        buffer_.consume(buffer_.size());
        if (outcome == MediaHTTPHeadReader::Outcome::complete) {
            headDone_ = true;
            deadline_.request_stop();
            auto server = server_.lock();
            if (!server) {
                cancel();
                return;
            }
            server->routeMediaHTTPRequest(*reader_.head(), shared_from_this());
            return;
        }
        if (outcome == MediaHTTPHeadReader::Outcome::tooLarge || error) {
            headDone_ = true;
            answer(MediaHTTPRouter::badRequest());
            return;
        }
        readHead();
    }

    // The browser sends nothing more on an event stream; a read that ends
    // tells that it left (or that the connection broke).
    void watchForClose() {
        stream_.socket().async_read_some(
            asio::buffer(discard_), [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                if (self->cancelled_) return;
                if (!error) {
                    self->watchForClose();
                    return;
                }
                auto subscriber = self->subscriber_.lock();
                if (!subscriber) return;
                if (error == asio::error::eof) {
                    subscriber->httpCancelled();
                } else {
                    subscriber->httpFailed(error.message());
                }
            });
    }

    void enqueue(std::shared_ptr<const std::string> bytes, Completion done) {
        outgoing_.push_back(Outgoing{std::move(bytes), std::move(done)});
        if (!writing_) writeNext();
    }

    void writeNext() {
        if (outgoing_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        const auto& next = outgoing_.front();
        asio::async_write(stream_.socket(), asio::buffer(*next.bytes),
                           [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                               Outgoing sent = std::move(self->outgoing_.front());
                               self->outgoing_.pop_front();
                               if (sent.done) sent.done(error ? std::optional(error.message()) : std::nullopt);
                               self->writeNext();
                           });
    }

    beast::tcp_stream stream_;
    // Who connected, told while the client waits for its answer, before it
    // could hand its socket on.
    const std::string peer_;
    beast::flat_buffer buffer_;
    std::weak_ptr<AmbervaleMediaHTTPServer> server_;
    Clock& clock_;
    MediaHTTPHeadReader reader_;
    std::stop_source deadline_;
    std::weak_ptr<SSESubscriber> subscriber_;
    std::deque<Outgoing> outgoing_;
    std::array<char, 512> discard_{};
    bool writing_ = false;
    bool headDone_ = false;
    bool cancelled_ = false;
};

AmbervaleMediaHTTPServer::AmbervaleMediaHTTPServer(asio::io_context& io, std::uint16_t httpPort,
                                                   std::uint16_t mediaPort, Services services)
    : httpPort(httpPort), mediaPort(mediaPort), io_(io), services_(std::move(services)) {
    if (!services_.clock) services_.clock = &SystemClock::shared();
}

AmbervaleMediaHTTPServer::~AmbervaleMediaHTTPServer() { stop(); }

std::optional<std::uint16_t> AmbervaleMediaHTTPServer::boundPort() const {
    if (!listener_) return std::nullopt;
    return listener_->port();
}

std::string AmbervaleMediaHTTPServer::joinedOrigins() const {
    std::string joined;
    for (const auto& origin : router_->allowedOrigins()) joined += (joined.empty() ? "" : ",") + origin;
    return joined;
}

void AmbervaleMediaHTTPServer::start() {
    stop();
    listener_ = AmbervaleTCPListener::open(io_, "127.0.0.1", httpPort, "AmbervaleMediaHTTP");
    router_ = std::make_unique<MediaHTTPRouter>(*services_.clock, services_.defaults, listener_->port());
    const std::weak_ptr<AmbervaleMediaHTTPServer> weak = weak_from_this();
    listener_->start(
        [weak](asio::ip::tcp::socket socket) {
            if (auto server = weak.lock()) server->acceptConnection(std::move(socket));
        },
        [weak](const AmbervaleTCPListener::State& state) {
            auto server = weak.lock();
            if (!server) return;
            const auto* failed = std::get_if<AmbervaleTCPListener::Failed>(&state);
            server->listenerStateChanged(failed == nullptr, failed ? failed->description : "");
        });
}

void AmbervaleMediaHTTPServer::listenerStateChanged(bool ready, const std::string& description) {
    isListening_ = ready;
    if (ready) {
        logMedia("media http ready http://127.0.0.1:" + std::to_string(boundPort().value_or(httpPort)) +
                 " \xE2\x86\x92 media :" + std::to_string(mediaPort) + " (origins=" + joinedOrigins() + ")");
    } else {
        logMedia("media http listener failed: " + description);
    }
}

void AmbervaleMediaHTTPServer::stop() {
    if (listener_) listener_->cancel();
    listener_.reset();
    isListening_ = false;
    auto open = subscribers_;
    for (const auto& [connection, subscriber] : open) subscriber->close();
    subscribers_.clear();
}

void AmbervaleMediaHTTPServer::acceptConnection(asio::ip::tcp::socket socket) {
    std::string peer = services_.proofs ? services_.proofs->peerOf(socket.native_handle()) : std::string();
    std::make_shared<Connection>(std::move(socket), std::move(peer), weak_from_this(), *services_.clock)->start();
}

void AmbervaleMediaHTTPServer::routeMediaHTTPRequest(const std::string& head,
                                                     const std::shared_ptr<Connection>& connection) {
    if (!router_) {
        connection->cancel();
        return;
    }
    std::visit(
        [&](auto&& route) {
            using Route = std::decay_t<decltype(route)>;
            if constexpr (std::is_same_v<Route, MediaHTTPRouter::Answer>) {
                connection->answer(route.response);
            } else if constexpr (std::is_same_v<Route, MediaHTTPRouter::OpenStream>) {
                openSSEStream(connection, route.origin, route.tier, route.target);
            } else if constexpr (std::is_same_v<Route, MediaHTTPRouter::ServeSessions>) {
                connection->answer(
                    MediaHTTPRoutes::serveSessions(route.origin, route.view, sessionProvider, capacityProvider));
            } else {
                serveShot(connection, route.origin, route.udid);
            }
        },
        router_->routeMediaHTTPRequest(head, connection->peer()));
}

void AmbervaleMediaHTTPServer::openSSEStream(const std::shared_ptr<Connection>& connection,
                                             const std::optional<std::string>& origin,
                                             const std::optional<std::string>& tier,
                                             const std::optional<std::string>& target) {
    const std::int64_t id = nextSubscriberID_++;
    SSESubscriber::Options options{id, mediaHost, mediaPort, origin, tier, target, services_.proofs};
    const std::weak_ptr<AmbervaleMediaHTTPServer> weak = weak_from_this();
    const Connection* key = connection.get();
    auto subscriber = SSESubscriber::create(io_, *services_.clock, connection, std::move(options),
                                            [weak, key](SSESubscriber&) {
                                                if (auto server = weak.lock()) server->removeSubscriber(key);
                                            });
    subscribers_[key] = subscriber;
    logMedia("media http sse open #" + std::to_string(id) + " origin=\"" + orText(origin, "") + "\" tier=\"" +
             orText(tier, "auto") + "\" target=\"" + orText(target, "default") + "\" (n=" +
             std::to_string(subscribers_.size()) + ")");
    connection->beginStream(SSESubscriber::responseHead(origin), subscriber);
    subscriber->start();
}

void AmbervaleMediaHTTPServer::removeSubscriber(const Connection* connection) { subscribers_.erase(connection); }

void AmbervaleMediaHTTPServer::serveShot(const std::shared_ptr<Connection>& connection,
                                         std::optional<std::string> origin, std::optional<std::string> udid) {
    MediaHTTPRoutes::ShotSources sources{udidProvider, services_.listDevices, services_.captureShot,
                                         services_.clock};
    asio::co_spawn(
        io_,
        [connection, origin = std::move(origin), udid = std::move(udid),
         sources = std::move(sources)]() mutable -> asio::awaitable<void> {
            connection->answer(co_await MediaHTTPRoutes::serveShot(std::move(origin), std::move(udid),
                                                                   std::move(sources)));
        },
        asio::detached);
}

}  // namespace velto
