#pragma once

#include <cstddef>

namespace velto {

// The SSH side of one forwarded TCP connection, as the relay sees it. Nothing
// here blocks.
//
// Client data reaches the relay through TCPChannelRelay::clientData, which
// answers how much it took; what it leaves stays held in the channel, where
// it counts against the window the client may fill, and is moved out later
// with takeHeldInput.
class IForwardChannel {
public:
    virtual ~IForwardChannel() = default;

    // How many bytes write would take now: the client's window, or 0 while the
    // connection still has earlier output to send or the channel is closed.
    virtual std::size_t writable() = 0;
    // Sends up to size bytes as channel data; answers how many were taken.
    virtual std::size_t write(const char* data, std::size_t size) = 0;

    // How many client bytes the channel holds.
    virtual std::size_t heldInput() = 0;
    // Moves up to size held client bytes into buffer; answers how many.
    virtual std::size_t takeHeldInput(char* buffer, std::size_t size) = 0;

    // Tells the client that no more data will come (end of file).
    virtual void sendEOF() = 0;
    // Closes the channel completely; nothing is sent or taken afterwards.
    virtual void close() = 0;
};

}  // namespace velto
