#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace velto {

// An MCP server's output registered once with the event loop of an executor
// and kept there, so that each wait for a reply is one read in that loop and
// no registration, mode change and removal of its own. The registration
// ends with the watch, or earlier with the loop's context: a context torn
// down first takes it back itself, and the watch then watches nothing.
//
// The descriptor is borrowed: neither the watch nor the loop closes it. One
// read at a time, on the executor; the watch may end on another thread when
// no read is under way.
class MCPOutputWatch {
public:
    MCPOutputWatch(const boost::asio::any_io_executor& executor, int fd);
    ~MCPOutputWatch();
    MCPOutputWatch(const MCPOutputWatch&) = delete;
    MCPOutputWatch& operator=(const MCPOutputWatch&) = delete;

    // Whether reads on this executor can go through this watch: it is the
    // watch's own and its context has not been torn down.
    bool watches(const boost::asio::any_io_executor& executor) const;

    // Reads what the output has into `into` once it has something: the byte
    // count, 0 at the output's end, none when `until` passed first. A read
    // never blocks the loop; when bytes are already waiting it takes them at
    // once.
    boost::asio::awaitable<std::optional<std::size_t>> read(std::span<char> into,
                                                           std::chrono::steady_clock::time_point until);
    // Ends the read under way, if any, as its deadline would: it answers
    // none. On the executor.
    void cancelRead();

private:
    struct Registration;
    class LoopRegistrations;

    std::shared_ptr<Registration> registration_;
};

}  // namespace velto
