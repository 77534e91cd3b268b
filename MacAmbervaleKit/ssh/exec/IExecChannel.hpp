#pragma once

#include <cstddef>
#include <optional>

namespace velto {

enum class ExecStream { standardOutput, standardError };

// How a command ended, as its channel reports it.
struct ExecExit {
    // The exit code, or the number of the signal that ended the command
    // (for the log).
    int status = 0;
    // The signal that ended it; the client then learns that alone, as
    // exit-signal, and no exit status.
    std::optional<int> signal;
    bool coreDumped = false;
};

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
    virtual void finish(const ExecExit& exit) = 0;
};

}  // namespace velto
