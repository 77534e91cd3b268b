#pragma once

#include <cstddef>

#include "MacAmbervaleKit/ssh/ChildExit.hpp"

namespace velto {

enum class ExecStream { standardOutput, standardError };

// The SSH channel as an exec session sees it. Nothing here blocks: a write
// takes what the peer's window allows now, and the session tries again when
// the connection has made progress.
class IExecChannel {
public:
    virtual ~IExecChannel() = default;

    // Writes up to size bytes as channel data (standard output) or extended
    // data (standard error); answers how many were taken, 0 when none can be.
    virtual std::size_t write(ExecStream stream, const char* data, std::size_t size) = 0;

    // True while the connection still has earlier output to send: the child's
    // output is then left in its pipes, which holds the child back.
    virtual bool outputBacklogged() = 0;

    // Client bytes that the channel kept because the child's standard input
    // was full when they came; up to size bytes are moved into buffer.
    virtual std::size_t takeHeldInput(char* buffer, std::size_t size) = 0;

    // Sends the exit status, or the signal when one ended the command, then
    // end-of-file, then closes the channel.
    virtual void finish(const ChildExit& exit) = 0;
};

}  // namespace velto
