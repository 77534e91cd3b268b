#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "protocol/http/HTTPClient.hpp"
#include "protocol/http/HTTPEasyTransfer.hpp"
#include "protocol/http/HTTPHandlePool.hpp"
#include "protocol/http/HTTPSocketWatch.hpp"
#include "protocol/http/HTTPTransferDeadlines.hpp"

namespace velto {

// One transfer driven by the awaiting coroutine's executor through libcurl's
// socket interface: libcurl names the sockets and the time-out it waits for,
// Asio waits for them, and each event goes back to libcurl. Nothing blocks
// and no thread is handed the transfer, so a request costs what the network
// costs. Its handlers run on a strand of that executor, since libcurl's
// handles may be touched by one thread at a time.
//
// It lives as long as something in the event loop waits for it (its entry
// in the loop's deadlines always does until it ends); the awaiting
// coroutine holds only the completion. When the event loop is destroyed
// with the transfer pending, the transfer ends with it and its handles go
// back to the pool.
class HTTPEventLoopTransfer : public HTTPTransferDeadlines::Client,
                              public std::enable_shared_from_this<HTTPEventLoopTransfer> {
public:
    // The pool and CA file belong to the client, which outlives the transfer.
    static boost::asio::awaitable<HTTPResponse> perform(HTTPHandlePool& pool, const std::string& caFile,
                                                        HTTPRequest request, HTTPClient::BodySink onBody);

    HTTPEventLoopTransfer(HTTPHandlePool& pool, const std::string& caFile, HTTPRequest request,
                          HTTPClient::BodySink onBody, const boost::asio::any_io_executor& executor);
    ~HTTPEventLoopTransfer() override;
    HTTPEventLoopTransfer(const HTTPEventLoopTransfer&) = delete;
    HTTPEventLoopTransfer& operator=(const HTTPEventLoopTransfer&) = delete;

private:
    // Where the transfer's handlers run, one at a time: the waiter's own
    // executor when that already runs one handler at a time, else a strand
    // over it.
    using Strand = boost::asio::any_io_executor;
    static Strand serialized(const boost::asio::any_io_executor& executor);
    // The outcome, and whether it came while the transfer was starting.
    using Resume = std::function<void(std::exception_ptr, HTTPResponse, bool)>;

    // Starts the transfer on the strand; `resume` gets its outcome.
    void start(Resume resume);
    void begin();
    void finish(CURLcode result);
    void detach();

    static int onSocket(CURL*, curl_socket_t socket, int what, void* context, void*);
    static int onTimer(CURLM*, long milliseconds, void* context);
    void watch(curl_socket_t socket, int what);
    std::shared_ptr<HTTPSocketWatch> registration(curl_socket_t socket);
    void unwatch(curl_socket_t socket);
    void awaitReady(const std::shared_ptr<HTTPSocketWatch>& watch, int direction);
    void ready(const std::shared_ptr<HTTPSocketWatch>& watch, int direction);
    void setCurlTimer(long milliseconds);
    void deadlineReached() override;
    void onDeadline();
    void updateDeadline();
    void act(curl_socket_t socket, int events);
    void runUnprompted();

    HTTPHandlePool& pool_;
    HTTPHandlePool::Handles handles_;
    HTTPRequest request_;
    HTTPClient::BodySink onBody_;
    std::optional<HTTPEasyTransfer> easy_;
    Strand strand_;
    // Whether a socket's registration passes from one transfer to the next:
    // only when the handlers run on the waiter's own event loop rather than
    // a strand made for this transfer, and never while the loop goes away.
    bool keepRegistrations_;
    HTTPTransferDeadlines& deadlines_;
    // When libcurl wants to be driven without a socket event (max: never),
    // kept until libcurl has been run at or after it; when its connect
    // time-out has surely passed; and when to look at the idle time-out
    // next. The earliest is this transfer's entry in the loop's deadlines.
    std::chrono::steady_clock::time_point curlDeadline_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point connectCheck_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point idleCheck_ = std::chrono::steady_clock::time_point::max();
    std::map<curl_socket_t, std::shared_ptr<HTTPSocketWatch>> watches_;
    std::optional<std::stop_callback<std::function<void()>>> stopWatch_;
    Resume resume_;
    bool added_ = false;
    bool starting_ = false;
    bool kickPending_ = false;
    bool finished_ = false;
};

}  // namespace velto
