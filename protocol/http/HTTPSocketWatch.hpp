#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <curl/curl.h>

#include <cstdint>

namespace velto {

// One socket libcurl asked to have watched by an event loop, and the waits
// queued on it. Asio's reactor is edge triggered, but queueing a wait
// re-registers the socket, which reports readiness that is already there: a
// wait queued after libcurl's last read or write misses nothing, and so
// does a registration taken over from an earlier transfer.
struct HTTPSocketWatch {
    // Registers `socket` with the loop of `executor`. `generation` is which
    // opening of that socket number this is (HTTPKeptSockets), 0 if unknown.
    HTTPSocketWatch(const boost::asio::any_io_executor& executor, curl_socket_t socket, std::uint64_t generation);

    // Leaves the reactor and ends the pending waits; the socket itself stays
    // open for libcurl to close or keep.
    void letGo();
    // Whether a wait is queued in either direction.
    bool waiting() const { return waitingFor[0] || waitingFor[1]; }

    boost::asio::posix::stream_descriptor descriptor;
    curl_socket_t socket;
    std::uint64_t generation;
    // Registered through a copy of the socket, which the watch owns.
    bool ownsCopy = false;
    int wanted = 0;
    bool waitingFor[2] = {false, false};
    bool removed = false;
};

}  // namespace velto
