#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "protocol/wire/AmbervaleTouchEvent.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto {

// One browser watching "/media/h264.sse". It joins this host's media port
// over loopback as an ordinary viewer (hello, H.264 capability, optionally a
// pinned target and tier), cuts the engine's frames and writes every tagged
// H.264 access unit to the browser as one server-sent event in Base64. Once
// a second it reports what it relayed, every fifth second it pings, and
// after 10 s without a write it sends a comment so the stream stays open.
//
// A slow browser sees frames dropped, never a growing queue: one event write
// is in flight and one waits, a newer event replacing the waiting one. Since
// a decoder cannot go on past a lost frame, a drop makes the subscriber relay
// only access units with an IDR slice until one is written, and ask the
// engine for one by announcing its H.264 capability again.
//
// Everything runs on the io_context it is given (the main actor's); the tick
// loop sleeps on the injected clock.
class SSESubscriber : public std::enable_shared_from_this<SSESubscriber> {
public:
    static constexpr std::size_t kMaxMediaReceiveBytes = 1048576;
    static constexpr std::uint32_t kMaxFrameBytes = 8388608;
    static constexpr Clock::Duration kTickInterval = std::chrono::seconds(1);
    static constexpr Clock::Duration kKeepaliveIdle = std::chrono::seconds(10);
    static constexpr int kTicksPerPing = 5;

    // The browser's side: the HTTP connection after the response head.
    class EventSink {
    public:
        // None on success, else the error's description.
        using Completion = std::function<void(std::optional<std::string> error)>;
        virtual ~EventSink() = default;
        // Writes the bytes; the completion runs later on the io_context.
        virtual void write(std::shared_ptr<const std::string> bytes, Completion done) = 0;
        // Ends the HTTP connection.
        virtual void cancel() = 0;
    };

    struct Options {
        std::int64_t id = 0;
        std::string mediaHost = "127.0.0.1";
        std::uint16_t mediaPort = 0;
        // As received; for log lines only.
        std::optional<std::string> origin;
        std::optional<std::string> pinnedTier;
        std::optional<std::string> pinnedTarget;
        // Where the subscriber's viewer connection is known as the bridge's
        // own, so the media port admits it without a proof of its peer.
        std::shared_ptr<PeerProofs> proofs;
    };
    // Called once, when the subscriber closes.
    using OnClose = std::function<void(SSESubscriber&)>;

    static std::shared_ptr<SSESubscriber> create(boost::asio::io_context& io, Clock& clock,
                                                 std::shared_ptr<EventSink> http, Options options, OnClose onClose);
    ~SSESubscriber();
    SSESubscriber(const SSESubscriber&) = delete;
    SSESubscriber& operator=(const SSESubscriber&) = delete;

    // The 200 head of the stream (no length: it ends when the subscriber
    // does) followed by the browser's reconnect delay.
    static std::string responseHead(const std::optional<std::string>& origin);

    // Connects to the media port; closes at once when the port is 0.
    void start();
    // Ends the stream and leaves the media port; idempotent.
    void close();

    // What the HTTP connection reports: it failed, or the browser went away.
    void httpFailed(const std::string& description);
    void httpCancelled();

    std::int64_t id() const { return options_.id; }
    bool isClosed() const { return closed_; }

    // Use create(); public only for make_shared.
    SSESubscriber(boost::asio::io_context& io, Clock& clock, std::shared_ptr<EventSink> http, Options options,
                  OnClose onClose);

private:
    struct Event {
        std::shared_ptr<const std::string> bytes;
        bool isFrame = false;
        bool holdsIDR = false;
    };

    void mediaReady();
    // Binds the viewer socket to a port of 127.0.0.1 and notes it as the
    // bridge's; false when it cannot.
    bool noteAsBridge(const boost::asio::ip::address& address, boost::system::error_code& error);
    void mediaFailed(const std::string& description);
    void readMedia();
    void receiveMedia(const boost::system::error_code& error, std::size_t count);
    void relayFrames();
    void relay(Bytes payload);
    void sendControl(const std::string& type, std::optional<std::string> text = std::nullopt);
    void writeNextControl();
    void sendEvent(Event event);
    void eventSent(const std::optional<std::string>& error);
    void frameDropped();
    void startKeepalive();
    void keepaliveTick(int& counter);

    boost::asio::io_context& io_;
    Clock& clock_;
    std::shared_ptr<EventSink> http_;
    Options options_;
    OnClose onClose_;
    std::optional<boost::asio::ip::tcp::socket> media_;
    std::optional<std::uint16_t> notedPort_;
    Bytes mediaReceive_;
    Bytes mediaBuffer_;
    std::deque<Bytes> controlQueue_;
    bool controlWriting_ = false;
    bool closed_ = false;
    bool httpSendBusy_ = false;
    std::optional<Event> pendingEvent_;
    bool awaitingKeyframe_ = false;
    std::int64_t deliveredInWindow_ = 0;
    Clock::TimePoint lastWriteAt_;
    std::stop_source keepalive_;
};

}  // namespace velto
