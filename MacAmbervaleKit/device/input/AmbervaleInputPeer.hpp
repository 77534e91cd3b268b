#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "MacAmbervaleKit/device/input/AmbervaleInputFrame.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto {

// One client of the input channel: an accepted connection, or a relayed peer
// that stands for one media viewer's event and answers through a callback.
// Everything but `applied` and the stop request belongs to the main actor;
// the peer's injections run one after another on its own worker strand.
class AmbervaleInputPeer : public std::enable_shared_from_this<AmbervaleInputPeer> {
public:
    using Reply = std::function<void(Bytes)>;
    using Queue = boost::asio::strand<boost::asio::thread_pool::executor_type>;

    // A network peer; `source` is the client address PIN attempts count against.
    AmbervaleInputPeer(std::int64_t id, boost::asio::ip::tcp::socket socket, Queue queue);
    // A relayed peer.
    AmbervaleInputPeer(std::int64_t id, Reply reply, Queue queue);
    AmbervaleInputPeer(const AmbervaleInputPeer&) = delete;
    AmbervaleInputPeer& operator=(const AmbervaleInputPeer&) = delete;

    const std::int64_t id;
    const Queue queue;
    const std::string source;

    // Main actor.
    Bytes buffer;
    bool armed = false;
    int refusedCredentials = 0;
    bool answeredAFrame = false;
    std::size_t waitingEvents = 0;
    // While one event waits for a fresh device listing, the events read after
    // it wait here, in order (they count in waitingEvents).
    bool awaitingListing = false;
    std::deque<std::pair<AmbervaleTouchEvent, AmbervaleInputFrame>> parkedEvents;

    boost::asio::ip::tcp::socket* socket() { return socket_ ? &*socket_ : nullptr; }
    bool isRelayed() const { return !socket_; }

    // Writes one framed reply after those before it; never waits, never fails
    // toward the caller. Main actor.
    void send(Bytes bytes);
    // Asks running work to stop and closes the connection once the replies
    // already queued are written. Main actor.
    void close();
    // Closes at once, dropping replies not yet written (a client that stalls).
    void abort() {
        close();
        shutDownSocket();
    }
    bool isClosed() const { return stop_.stop_requested(); }
    // Set once the peer is closed; injections check it between characters.
    std::stop_token stopToken() const { return stop_.get_token(); }

    // One more event handed to a device; answers the new total. Any thread.
    std::int64_t countApplied();

    // The reader waits on this while too many events are waiting; every
    // finished event pokes it. Main actor.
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
