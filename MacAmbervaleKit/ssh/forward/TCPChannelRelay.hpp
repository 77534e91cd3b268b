#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

#include "MacAmbervaleKit/ssh/forward/IForwardChannel.hpp"
#include "platform/UniqueFd.hpp"

namespace velto {

// What a forwarded connection does with extended data (standard error) from
// the client: a direct-tcpip channel has no use for it and ends, a
// forwarded-tcpip channel drops it and goes on.
enum class ExtendedDataPolicy { closeChannel, drop };

// Relays bytes both ways between one TCP socket and one SSH channel, on the
// connection's own loop, without a queue of its own:
// - socket to channel: the socket is read only while the channel can take
//   what is read (the client's window is open and the connection has no
//   output waiting), so a client that stops reading stops the socket;
// - channel to socket: client bytes go straight into the socket as far as it
//   takes them; the rest stays held in the channel, where it keeps the
//   client's window shut, and is taken out in one piece once the socket has
//   taken everything before it.
// End of stream passes through in both directions: end of input on the socket
// becomes the channel's end of file, and the client's end of file becomes
// shutdown(SHUT_WR) once everything before it is written. The pair ends when
// both directions have ended, when the client closes the channel (the socket
// closes after the bytes already received), or when either side fails (both
// close).
class TCPChannelRelay {
public:
    // Largest single read from the socket.
    static constexpr std::size_t kReadChunk = 64 * 1024;
    // Reads per pump, so that one busy pair leaves the loop to the others.
    static constexpr int kReadsPerPump = 16;

    TCPChannelRelay(UniqueFd socket, IForwardChannel& channel, ExtendedDataPolicy policy);
    TCPChannelRelay(const TCPChannelRelay&) = delete;
    TCPChannelRelay& operator=(const TCPChannelRelay&) = delete;

    // From the channel. Client data: answers how many bytes of data (which
    // starts with everything the channel held) were taken. They never call
    // back into the channel.
    std::size_t clientData(const char* data, std::size_t size);
    std::size_t clientExtendedData(std::size_t size);
    void clientEOF();
    void clientClosed();

    // From the connection loop: the socket's interest for poll (a negative
    // descriptor when there is none), what poll answered, and the work.
    void appendPollDescriptors(std::vector<pollfd>& fds);
    void handleEvents(const std::vector<pollfd>& fds);
    void pump();

    // Closes the socket at once; for a connection that is ending.
    void abort();

    bool finished() const noexcept { return finished_; }
    // Bytes the relay itself holds on their way to either side.
    std::size_t bufferedBytes() const noexcept;

private:
    bool wantsSocketRead();
    bool wantsSocketWrite() const;
    void flushTowardSocket();
    void takeHeldInput();
    void relayFromSocket();
    bool drainTowardChannel();
    void settle();
    void shutdownSocketWrite();
    void closeChannel();
    void finish();

    UniqueFd socket_;
    IForwardChannel& channel_;
    ExtendedDataPolicy policy_;
    std::vector<char> readBuffer_;

    std::vector<char> towardSocket_;
    std::size_t towardSocketSent_ = 0;
    std::vector<char> towardChannel_;
    std::size_t towardChannelSent_ = 0;

    std::size_t pollIndex_ = static_cast<std::size_t>(-1);
    bool socketReadable_ = true;
    bool socketWritable_ = true;
    bool channelHolds_ = false;

    bool socketEOF_ = false;
    bool channelEOFSent_ = false;
    bool clientEOF_ = false;
    bool socketWriteShut_ = false;
    bool clientClosed_ = false;
    bool channelClosed_ = false;
    bool failed_ = false;
    bool finished_ = false;
};

}  // namespace velto
