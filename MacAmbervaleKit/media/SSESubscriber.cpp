#include "MacAmbervaleKit/media/SSESubscriber.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/media/H264AnnexB.hpp"
#include "MacAmbervaleKit/media/MediaHTTPRequest.hpp"
#include "MacAmbervaleKit/media/MediaHTTPResponse.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/AmbervaleMediaFrame.hpp"
#include "protocol/wire/Base64.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;

std::shared_ptr<const std::string> sseEventOf(const Bytes& h264) {
    return std::make_shared<const std::string>("data: " + Base64::encode(h264) + "\n\n");
}

}  // namespace

std::shared_ptr<SSESubscriber> SSESubscriber::create(asio::io_context& io, Clock& clock,
                                                     std::shared_ptr<EventSink> http, Options options,
                                                     OnClose onClose) {
    return std::make_shared<SSESubscriber>(io, clock, std::move(http), std::move(options), std::move(onClose));
}

SSESubscriber::SSESubscriber(asio::io_context& io, Clock& clock, std::shared_ptr<EventSink> http, Options options,
                             OnClose onClose)
    : io_(io),
      clock_(clock),
      http_(std::move(http)),
      options_(std::move(options)),
      onClose_(std::move(onClose)),
      lastWriteAt_(clock.now()) {}

SSESubscriber::~SSESubscriber() { keepalive_.request_stop(); }

std::string SSESubscriber::responseHead(const std::optional<std::string>& origin) {
    MediaHTTPResponse::Headers headers = corsHeaders(origin);
    headers["Content-Type"] = "text/event-stream; charset=utf-8";
    headers["Cache-Control"] = "no-store, no-transform";
    headers["X-Accel-Buffering"] = "no";
    headers["Connection"] = "keep-alive";
    return MediaHTTPResponse::head(200, "OK", headers) + "retry: 1000\n\n";
}

void SSESubscriber::start() {
    if (options_.mediaPort == 0) {
        close();
        return;
    }
    boost::system::error_code error;
    const auto address = asio::ip::make_address(options_.mediaHost, error);
    if (error) {
        mediaFailed(error.message());
        return;
    }
    // Close-on-exec from the start: a child started meanwhile must not
    // inherit a viewer's connection.
    const int fd = ::socket(address.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        mediaFailed(std::error_code(errno, std::system_category()).message());
        return;
    }
    media_.emplace(io_);
    media_->assign(address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, error);
    if (error || !noteAsBridge(address, error)) {
        mediaFailed(error.message());
        return;
    }
    media_->async_connect(asio::ip::tcp::endpoint(address, options_.mediaPort),
                          [self = shared_from_this()](const boost::system::error_code& connectError) {
                              if (self->closed_) return;
                              if (connectError) {
                                  self->mediaFailed(connectError.message());
                                  return;
                              }
                              self->mediaReady();
                          });
}

// Noted before the connection exists and forgotten before it closes: while
// noted, the port is this socket's and no other program's.
bool SSESubscriber::noteAsBridge(const asio::ip::address& address, boost::system::error_code& error) {
    if (!options_.proofs) return true;
    media_->bind(asio::ip::tcp::endpoint(address, 0), error);
    if (error) return false;
    const auto local = media_->local_endpoint(error);
    if (error) return false;
    notedPort_ = local.port();
    options_.proofs->noteLocalEndpoint(*notedPort_, PeerProofs::kBridgePeer);
    return true;
}

void SSESubscriber::mediaReady() {
    boost::system::error_code ignored;
    media_->set_option(asio::ip::tcp::no_delay(true), ignored);
    const std::string id = std::to_string(options_.id);
    logMedia("media http #" + id + " media plane ready (streamHello + streamCaps h264)");
    sendControl("streamHello");
    sendControl("streamCaps", "h264");
    if (options_.pinnedTarget && !options_.pinnedTarget->empty()) {
        logMedia("media http #" + id + " pins stream target \"" + escapedForLog(*options_.pinnedTarget) + "\"");
        sendControl("streamTarget", *options_.pinnedTarget);
    }
    if (options_.pinnedTier && !options_.pinnedTier->empty()) {
        logMedia("media http #" + id + " pins stream tier \"" + escapedForLog(*options_.pinnedTier) + "\"");
        sendControl("streamPrefs", *options_.pinnedTier);
    }
    startKeepalive();
    readMedia();
}

void SSESubscriber::mediaFailed(const std::string& description) {
    logMedia("media http #" + std::to_string(options_.id) + " media plane failed: " + description);
    close();
}

// ---- Relay -----------------------------------------------------------------

void SSESubscriber::readMedia() {
    mediaReceive_.resize(kMaxMediaReceiveBytes);
    media_->async_read_some(asio::buffer(mediaReceive_),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                                self->receiveMedia(error, count);
                            });
}

void SSESubscriber::receiveMedia(const boost::system::error_code& error, std::size_t count) {
    if (closed_) return;
    mediaBuffer_.insert(mediaBuffer_.end(), mediaReceive_.begin(),
                        mediaReceive_.begin() + static_cast<std::ptrdiff_t>(count));
    relayFrames();
    if (closed_) return;
    if (!error) {
        readMedia();
        return;
    }
    // The engine ending the stream closes the subscriber without a line of
    // its own.
    if (error != asio::error::eof) {
        logMedia("media http #" + std::to_string(options_.id) + " media rx: " + error.message());
    }
    close();
}

// A header of 0 or more than kMaxFrameBytes cannot start a frame, so nothing
// behind it can be cut either: the subscriber ends rather than buffer on.
void SSESubscriber::relayFrames() {
    while (!closed_) {
        const auto length = AmbervaleFraming::announcedLength(mediaBuffer_);
        if (!length) return;
        if (*length == 0 || *length > kMaxFrameBytes) {
            logMedia("media http #" + std::to_string(options_.id) + " media rx: frame header of " +
                     std::to_string(*length) + " bytes refused");
            close();
            return;
        }
        auto payload = AmbervaleFraming::nextFrame(mediaBuffer_);
        if (!payload) return;
        relay(std::move(*payload));
    }
}

void SSESubscriber::relay(Bytes payload) {
    auto h264 = AmbervaleMediaFrame::untag(payload);
    if (!h264) return;
    ++deliveredInWindow_;
    const bool holdsIDR = H264AnnexB::holdsIDRSlice(*h264);
    sendEvent(Event{sseEventOf(*h264), true, holdsIDR});
}

// ---- Messages to the engine -------------------------------------------------

void SSESubscriber::sendControl(const std::string& type, std::optional<std::string> text) {
    if (!media_) return;
    AmbervaleTouchEvent event;
    event.type = type;
    event.text = std::move(text);
    Bytes frame;
    try {
        frame = AmbervaleFraming::encode(event);
    } catch (const std::exception&) {
        return;
    }
    controlQueue_.push_back(std::move(frame));
    if (!controlWriting_) writeNextControl();
}

// Asio allows one write at a time per socket; the engine reads few messages,
// so they simply wait their turn. Send results are not looked at: a broken
// media connection shows up on the read side.
void SSESubscriber::writeNextControl() {
    if (closed_ || !media_ || controlQueue_.empty()) {
        controlWriting_ = false;
        return;
    }
    controlWriting_ = true;
    asio::async_write(*media_, asio::buffer(controlQueue_.front()),
                      [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                          if (!self->controlQueue_.empty()) self->controlQueue_.pop_front();
                          self->writeNextControl();
                      });
}

// ---- Writing events -------------------------------------------------------

void SSESubscriber::sendEvent(Event event) {
    if (closed_) return;
    if (awaitingKeyframe_ && event.isFrame && !event.holdsIDR) return;
    if (httpSendBusy_) {
        if (pendingEvent_ && pendingEvent_->isFrame) frameDropped();
        if (awaitingKeyframe_ && event.isFrame && !event.holdsIDR) {
            pendingEvent_.reset();
            return;
        }
        pendingEvent_ = std::move(event);
        return;
    }
    httpSendBusy_ = true;
    lastWriteAt_ = clock_.now();
    if (event.holdsIDR) awaitingKeyframe_ = false;
    std::weak_ptr<SSESubscriber> weak = weak_from_this();
    http_->write(std::move(event.bytes), [weak](std::optional<std::string> error) {
        if (auto self = weak.lock()) self->eventSent(error);
    });
}

void SSESubscriber::eventSent(const std::optional<std::string>& error) {
    if (closed_) return;
    if (error) {
        logMedia("media http #" + std::to_string(options_.id) + " sse send failed: " + *error);
        close();
        return;
    }
    httpSendBusy_ = false;
    if (!pendingEvent_) return;
    Event next = std::move(*pendingEvent_);
    pendingEvent_.reset();
    sendEvent(std::move(next));
}

void SSESubscriber::frameDropped() {
    if (awaitingKeyframe_) return;
    awaitingKeyframe_ = true;
    sendControl("streamCaps", "h264");
}

// ---- Tick loop -------------------------------------------------------------

void SSESubscriber::startKeepalive() {
    keepalive_.request_stop();
    keepalive_ = std::stop_source();
    std::weak_ptr<SSESubscriber> weak = weak_from_this();
    asio::co_spawn(
        io_,
        [weak, clock = &clock_, stop = keepalive_.get_token()]() -> asio::awaitable<void> {
            int counter = 0;
            while (!stop.stop_requested()) {
                co_await clock->sleep(kTickInterval, stop);
                auto self = weak.lock();
                if (!self || self->closed_) co_return;
                self->keepaliveTick(counter);
            }
        },
        asio::detached);
}

void SSESubscriber::keepaliveTick(int& counter) {
    if (media_) {
        sendControl("streamHealth", std::to_string(deliveredInWindow_));
        deliveredInWindow_ = 0;
        if (counter < kTicksPerPing - 1) {
            ++counter;
        } else {
            sendControl("streamPing");
            counter = 0;
        }
    }
    if (clock_.now() - lastWriteAt_ >= kKeepaliveIdle) {
        sendEvent(Event{std::make_shared<const std::string>(": keepalive\n\n"), false, false});
    }
}

// ---- Ending ----------------------------------------------------------------

void SSESubscriber::httpFailed(const std::string& description) {
    if (closed_) return;
    logMedia("media http #" + std::to_string(options_.id) + " sse failed: " + description);
    close();
}

void SSESubscriber::httpCancelled() { close(); }

void SSESubscriber::close() {
    if (closed_) return;
    closed_ = true;
    // onClose drops the server's reference; the rest of close still needs us.
    auto self = shared_from_this();
    keepalive_.request_stop();
    if (notedPort_) options_.proofs->forgetLocalEndpoint(*notedPort_);
    if (media_) {
        boost::system::error_code ignored;
        media_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        media_->close(ignored);
    }
    http_->cancel();
    logMedia("media http sse #" + std::to_string(options_.id) + " closed origin=\"" +
             escapedForLog(options_.origin.value_or("")) + "\"");
    if (onClose_) onClose_(*this);
}

}  // namespace velto
