#pragma once

#include <cstddef>
#include <optional>

#include "MacAmbervaleKit/ssh/ChildExit.hpp"

namespace velto {

// The SSH channel as an interactive shell sees it. Nothing here blocks: a
// write takes what the peer's window allows now, and the shell tries again
// when the connection has made progress.
class IShellChannel {
public:
    virtual ~IShellChannel() = default;

    // Writes up to size bytes as channel data; answers how many were taken.
    virtual std::size_t write(const char* data, std::size_t size) = 0;

    // True while the connection still has earlier output to send: the shell's
    // output then waits in its terminal, which holds the shell back.
    virtual bool outputBacklogged() = 0;

    // Client bytes that the channel kept because the terminal was full when
    // they came; up to size bytes are moved into buffer.
    virtual std::size_t takeHeldInput(char* buffer, std::size_t size) = 0;

    // Ends the channel: how the shell ended (its exit status, or the signal
    // that ended it; none when it was parked), then end-of-file, then close.
    virtual void finish(const std::optional<ChildExit>& exit) = 0;
};

}  // namespace velto
