#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velto {

// Reads an MCP server's standard output one line at a time. Bytes read past a
// line (the next lines of the same write, or a line still incomplete when a
// read gave up) stay pending here for the next read, so a reply that arrives
// in the same write as a notification is never lost. One reader per output,
// used by one thread at a time.
class MCPLineReader {
public:
    // A line may grow to this many bytes while no line feed has come.
    static constexpr std::size_t kMaxLineBytes = 2'000'000;

    // The reading end of the output; not owned.
    explicit MCPLineReader(int fd);

    // The next line without its line feed (a carriage return before it
    // stays), waiting in poll(2) at most `timeout`. Nothing when no whole line
    // came in time, when the line is not valid UTF-8 (it is dropped), or at
    // once when the writer has closed the output and no line is pending.
    // Throws MCPProxy 4 "MCP stdout line too large" once more than
    // kMaxLineBytes have gathered without a line feed.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    // readLine for a reader whose bytes an event loop reads: the next line
    // already read, without reading. Nothing while no whole line is pending
    // or for a dropped line (hasPendingLine tells whether another follows);
    // the same throw past kMaxLineBytes.
    std::optional<std::string> pendingLine();
    // Where the loop reads into, and how many bytes that read gave: they join
    // the pending ones, and 0 is the end of the output.
    std::span<char> readSpace() { return {chunk_.get(), kReadSize}; }
    void received(std::size_t count);

    // A whole line is waiting: the next readLine answers without reading.
    bool hasPendingLine() const { return pending_.find('\n') != std::string::npos; }

    // The writer closed the output: no more bytes will come.
    bool atEnd() const { return ended_; }

private:
    static constexpr std::size_t kReadSize = 64 * 1024;

    std::optional<std::optional<std::string>> takePendingLine();
    bool readAvailable(std::chrono::steady_clock::time_point deadline);
    void refuseOverlongLine() const;

    int fd_;
    // Each read lands here first, so only the bytes it gave are copied into
    // pending_ (a reply is a few dozen bytes; the chunk is kept whole for large ones).
    std::unique_ptr<char[]> chunk_;
    std::string pending_;
    bool ended_ = false;
};

}  // namespace velto
