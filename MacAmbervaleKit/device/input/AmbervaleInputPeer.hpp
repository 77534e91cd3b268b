#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputGeometry.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputFrame.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto {

// One client of the input channel: an accepted connection, or a relayed peer
// that stands for one media viewer's event and answers through a callback.
//
// Everything but `applied` and the stop request belongs to the peer's own
// worker thread, `queue`: its socket is read there, its frames and events
// are handled there, and its replies are written there, so an event is read,
// injected and acknowledged without changing threads.
class AmbervaleInputPeer : public std::enable_shared_from_this<AmbervaleInputPeer> {
public:
    using Reply = std::function<void(Bytes)>;
    // A context that one thread runs: the peer's work is serial without a
    // strand, and a completed read runs on the thread that saw it.
    using Queue = boost::asio::io_context::executor_type;

    // One event that passed its credential check, waiting for its turn.
    struct Pending {
        AmbervaleTouchEvent event;
        AmbervaleInputFrame frame;
    };

    // Where the last event's device led, kept for a short while so a stream
    // of events for one device need not ask the main actor each time.
    struct Route {
        std::optional<std::string> asked;  // the udid as the client gave it
        std::string udid;                  // as the catalog lists it
        std::optional<std::string> sessionKey;
        AmbervaleInputGeometry geometry;
        Clock::TimePoint checkedAt;
    };

    // A network peer; the socket is moved onto the queue's executor.
    // `source` is the client PIN attempts and connection slots count
    // against: its address, or its party when it is on this computer.
    AmbervaleInputPeer(std::int64_t id, boost::asio::ip::tcp::socket socket, std::string source, Queue queue);
    // A relayed peer.
    AmbervaleInputPeer(std::int64_t id, Reply reply, Queue queue);
    AmbervaleInputPeer(const AmbervaleInputPeer&) = delete;
    AmbervaleInputPeer& operator=(const AmbervaleInputPeer&) = delete;

    const std::int64_t id;
    const Queue queue;
    const std::string source;

    // The queue's.
    Bytes buffer;
    bool armed = false;
    // The teammate whose ticket armed the peer (or whose media viewer a
    // relayed peer stands for); none: the owner's PIN. Main actor.
    std::optional<std::string> teammate;
    // Armed, or an event passed the PIN; read by the main actor's proof
    // time-out. Any thread.
    std::atomic<bool> proven{false};
    int refusedCredentials = 0;
    bool answeredAFrame = false;
    // Events read and not yet answered: those in `pending` and the one under
    // way.
    std::size_t waitingEvents = 0;
    // Events wait here, in order, while the one before them is under way:
    // waiting for a device listing on the main actor, or injecting with
    // pauses of its own on another worker.
    std::deque<Pending> pending;
    bool busy = false;
    std::optional<Route> route;

    boost::asio::ip::tcp::socket* socket() { return socket_ ? &*socket_ : nullptr; }
    bool isRelayed() const { return !socket_; }

    // Writes one framed reply after those before it; never waits, never fails
    // toward the caller. The queue's.
    void send(Bytes bytes);
    // Asks running work to stop and closes the connection once the replies
    // already queued are written. Any thread.
    void close();
    // Closes at once, dropping replies not yet written (a client that
    // stalls). Any thread.
    void abort();
    bool isClosed() const { return stop_.stop_requested(); }
    // Set once the peer is closed; injections check it between characters.
    std::stop_token stopToken() const { return stop_.get_token(); }

    // One more event handed to a device; answers the new total. Any thread.
    std::int64_t countApplied();

    // The reader waits on this while too many events are waiting; every
    // finished event pokes it. The queue's.
    boost::asio::steady_timer& drained() { return drained_; }

private:
    void writeNext();
    void shutDownSocket();

    std::optional<boost::asio::ip::tcp::socket> socket_;
    Reply reply_;
    boost::asio::steady_timer drained_;
    std::deque<Bytes> outgoing_;
    bool writing_ = false;
    std::stop_source stop_;
    std::mutex lock_;
    std::int64_t applied_ = 0;
};

}  // namespace velto
