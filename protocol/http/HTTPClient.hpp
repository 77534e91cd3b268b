#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/http/HTTPError.hpp"
#include "protocol/http/HTTPRequest.hpp"
#include "protocol/http/HTTPResponse.hpp"

namespace velto {

class HTTPHandlePool;

// The host's one HTTP client, on libcurl. Certificates are always verified;
// https and http are spoken and nothing else, and which of the two a caller
// may use for which host is the caller's rule. No cookies, no netrc, no
// redirects followed (the caller decides whether a hop is acceptable). All
// transfers of one client share a connection cache, so keep-alive
// connections are reused across threads.
//
// perform blocks the calling thread for the whole transfer; run it on a
// worker, never on the main actor, and end it early through the request's
// stop token. asyncPerform runs the transfer in the awaiting coroutine's own
// event loop instead, with no thread of its own; an io_context awaited from
// must be run by one thread only (a thread pool, or a strand, is fine). One client may be used from
// any number of threads at once, and must outlive its transfers.
class HTTPClient {
public:
    struct Options {
        // Trust anchors in place of the system's. Tests only: it is how a
        // test stand-in's own certificate authority is trusted, without ever
        // turning verification off.
        std::string caFile;
    };

    explicit HTTPClient(Options options = {});
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Buffers the body. Throws HTTPError.
    HTTPResponse perform(const HTTPRequest& request) const;
    // Hands the body to onBody piece by piece as it arrives (the reply's body
    // stays empty); onBody answers false to stop the transfer, which then
    // throws HTTPError. Status and headers are known before the first piece.
    using BodySink = std::function<bool(const HTTPResponse& head, std::string_view piece)>;
    HTTPResponse perform(const HTTPRequest& request, const BodySink& onBody) const;

    // The same transfer (buffered, or streamed to onBody when it is set),
    // driven by the awaiting coroutine's executor: it waits for the sockets
    // there and never blocks it, except for a name lookup when
    // resolvesInBackground() is false. Ends early through the request's stop
    // token, or when the coroutine is destroyed. Throws HTTPError.
    boost::asio::awaitable<HTTPResponse> asyncPerform(HTTPRequest request, BodySink onBody = {}) const;
    // Whether libcurl looks names up off the calling thread, so that an
    // asyncPerform may run on an event loop that must never stall.
    static bool resolvesInBackground();

private:
    Options options_;
    std::unique_ptr<HTTPHandlePool> pool_;
};

}  // namespace velto
