#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "MacAmbervaleKit/agent/AmbervaleAgentConnectionID.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto {

class AmbervaleAgentServer;

// One client on the agent port: reads its bytes, cuts them into frames and
// has the server answer each frame before the next one is read, so requests
// of one connection never overlap and replies leave in arrival order. Lives
// on the main actor; the read loop holds the server without owning it.
class AmbervaleAgentConnection : public std::enable_shared_from_this<AmbervaleAgentConnection> {
public:
    // Payload lengths a frame may announce; anything else closes the
    // connection before its body is read.
    static constexpr std::uint32_t kMinFrameLength = 1;
    static constexpr std::uint32_t kMaxFrameLength = 4194304;
    // Bytes asked of the network per read.
    static constexpr std::size_t kReadSize = 65536;

    // A client that has not completed a request since it connected, or that
    // stops in the middle of one, is closed this long after its last byte.
    static constexpr std::chrono::seconds kFrameTimeout{30};

    AmbervaleAgentConnection(boost::asio::ip::tcp::socket socket, AmbervaleAgentConnectionID id,
                             std::chrono::steady_clock::duration frameTimeout = kFrameTimeout);
    AmbervaleAgentConnection(const AmbervaleAgentConnection&) = delete;
    AmbervaleAgentConnection& operator=(const AmbervaleAgentConnection&) = delete;

    AmbervaleAgentConnectionID id() const { return id_; }
    // The remote end as text ("192.168.1.20:53122", "[::1]:53122").
    const std::string& endpointText() const { return endpointText_; }
    // The client's address as per-address limits count it.
    const std::string& source() const { return source_; }

    // Reads and answers frames until the stream ends, fails, announces a bad
    // length or the connection is cancelled; then the server forgets it.
    boost::asio::awaitable<void> receiveLoop(std::weak_ptr<AmbervaleAgentServer> server);

    // Writes one framed reply. A failed write is not reported: the next read
    // sees the broken connection and ends it.
    boost::asio::awaitable<void> send(Bytes bytes);

    // Closes the socket; a pending read or write ends with an error.
    void cancel();
    bool isCancelled() const { return cancelled_; }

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
    void armFrameTimer();
    boost::asio::awaitable<bool> answerBufferedFrames(const std::shared_ptr<AmbervaleAgentServer>& server);

    boost::asio::ip::tcp::socket socket_;
    const AmbervaleAgentConnectionID id_;
    std::string endpointText_;
    std::string source_;
    boost::asio::steady_timer frameTimer_;
    const std::chrono::steady_clock::duration frameTimeout_;
    bool answeredAFrame_ = false;
    bool timedOut_ = false;
    Bytes buffer_;
    std::size_t consumed_ = 0;  // bytes at the front of buffer_ already cut
    std::vector<std::uint8_t> readChunk_;
    bool cancelled_ = false;
};

}  // namespace velto
