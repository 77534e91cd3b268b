#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "MacAmbervaleKit/agent/AmbervaleAgentConnectionID.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto {

// One client on the agent port: reads its bytes, cuts them into frames and
// has its owner (the server that accepted it) answer each frame before the
// next one is read, so requests of one connection never overlap and replies
// leave in arrival order. Lives on the main actor; the read loop holds the
// owner without owning it.
class AmbervaleAgentConnection : public std::enable_shared_from_this<AmbervaleAgentConnection> {
public:
    // What the read loop asks of the server that accepted the connection.
    class Owner {
    public:
        virtual ~Owner() = default;
        // Answers one frame's payload; never fails.
        virtual boost::asio::awaitable<void> respond(std::string payload, AmbervaleAgentConnection& connection) = 0;
        // Forgets the ended connection.
        virtual void endConnection(AmbervaleAgentConnection& connection) = 0;
        // Counts what the connection now holds of frames not yet answered.
        virtual void holdFrameBytes(AmbervaleAgentConnection& connection, std::size_t bytes) = 0;
        // A line about the connection, paced as its standing asks.
        virtual void logConnectionLine(const AmbervaleAgentConnection& connection, const std::string& kind,
                                       const std::string& message) = 0;
    };

    // Payload lengths a frame may announce; anything else closes the
    // connection before its body is read.
    static constexpr std::uint32_t kMinFrameLength = 1;
    static constexpr std::uint32_t kMaxFrameLength = 4194304;
    // Bytes asked of the network per read.
    static constexpr std::size_t kReadSize = 65536;

    // A client must complete its first request this long after it connected,
    // and every later one this long after its first byte; between requests
    // it may stay quiet as long as it likes.
    static constexpr std::chrono::seconds kFrameTimeout{30};

    // The deadlines run on `clock`, which must outlive the connection.
    // `source` is the key per-client limits count it under.
    AmbervaleAgentConnection(boost::asio::ip::tcp::socket socket, AmbervaleAgentConnectionID id, std::string source,
                             Clock& clock, Clock::Duration frameTimeout = kFrameTimeout);
    AmbervaleAgentConnection(const AmbervaleAgentConnection&) = delete;
    AmbervaleAgentConnection& operator=(const AmbervaleAgentConnection&) = delete;

    AmbervaleAgentConnectionID id() const { return id_; }
    // The remote end as text ("192.168.1.20:53122", "[::1]:53122").
    const std::string& endpointText() const { return endpointText_; }
    // The client as per-client limits count it: its address, or its party
    // when it is on this computer.
    const std::string& source() const { return source_; }

    // Reads and answers frames until the stream ends, fails, announces a bad
    // length or the connection is cancelled; then the owner forgets it.
    boost::asio::awaitable<void> receiveLoop(std::weak_ptr<Owner> owner);

    // Writes one framed reply. A failed write is not reported: the next read
    // sees the broken connection and ends it.
    boost::asio::awaitable<void> send(Bytes bytes);

    // Closes the socket; a pending read or write ends with an error.
    void cancel();
    bool isCancelled() const { return cancelled_; }
    // Closes the socket for the server, which has already logged why: the
    // read loop then ends without a line of its own.
    void cancelQuietly();

    // The bytes of frames not yet answered, as last counted by the server.
    std::size_t heldFrameBytes() const { return heldFrameBytes_; }
    void setHeldFrameBytes(std::size_t bytes) { heldFrameBytes_ = bytes; }

private:
    struct NeedMore {};
    struct Rejected {
        std::uint32_t length;
    };
    using Cut = std::variant<NeedMore, std::string, Rejected>;

    // The next whole frame at the front of the buffer, judged by its length
    // as soon as the 4 header bytes are there.
    Cut nextFrame();
    void compactBuffer();
    void armDeadline();
    void disarmDeadline();
    void updateDeadline(bool answeredThisPass);
    static boost::asio::awaitable<void> closeAtDeadline(std::weak_ptr<AmbervaleAgentConnection> weak, Clock& clock,
                                                        Clock::Duration after, std::stop_token stop);
    void logEnd(Owner& owner, const boost::system::error_code& error) const;
    // Answers the frames complete in the buffer; false once the connection is
    // to end. Counts itself whether anything was answered.
    boost::asio::awaitable<bool> answerBufferedFrames(const std::shared_ptr<Owner>& owner, bool& answered);

    boost::asio::ip::tcp::socket socket_;
    const AmbervaleAgentConnectionID id_;
    std::string endpointText_;
    std::string source_;
    Clock& clock_;
    const Clock::Duration frameTimeout_;
    // Stops the pending deadline, if one is armed.
    std::optional<std::stop_source> deadline_;
    bool answeredAFrame_ = false;
    bool timedOut_ = false;
    bool closedQuietly_ = false;
    std::size_t heldFrameBytes_ = 0;
    Bytes buffer_;
    std::size_t consumed_ = 0;  // bytes at the front of buffer_ already cut
    std::vector<std::uint8_t> readChunk_;
    bool cancelled_ = false;
};

}  // namespace velto
