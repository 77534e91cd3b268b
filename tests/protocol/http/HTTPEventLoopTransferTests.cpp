// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "protocol/http/CurlLibrary.hpp"
#include "protocol/http/HTTPClient.hpp"
#include "support/TestSupport.hpp"
#include "tests/support/ModelStandIn.hpp"

namespace velto {
namespace {

using test::ModelStandIn;

// Long enough never to end a transfer by itself, short enough that a test
// stuck on one fails rather than hangs.
constexpr auto kBound = std::chrono::seconds(60);

// An event loop that one thread runs, as the host's main actor is.
class EventLoopThread {
public:
    EventLoopThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~EventLoopThread() { stop(); }

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    // Ends the loop with whatever is still waiting in it.
    void stop() {
        if (!thread_.joinable()) return;
        guard_.reset();
        io_.stop();
        thread_.join();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

HTTPRequest getFrom(const ModelStandIn& standIn) {
    HTTPRequest request;
    request.url = standIn.origin() + "/reply";
    request.idleTimeout = kBound;
    return request;
}

std::future<HTTPResponse> start(const boost::asio::any_io_executor& executor, const HTTPClient& client,
                                HTTPRequest request, HTTPClient::BodySink onBody = {}) {
    return boost::asio::co_spawn(executor, client.asyncPerform(std::move(request), std::move(onBody)),
                                 boost::asio::use_future);
}

// A sink that lets the test wait until the first chunk of a body came.
class FirstChunk {
public:
    HTTPClient::BodySink sink() {
        return [this](const HTTPResponse&, std::string_view) {
            if (!std::exchange(told_, true)) arrived_.set_value();
            return true;
        };
    }
    void wait() { arrived_.get_future().wait(); }

private:
    std::promise<void> arrived_;
    bool told_ = false;
};

// The error a transfer ends with; fails the test when it answers.
std::optional<HTTPError> failure(std::future<HTTPResponse> transfer) {
    if (transfer.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "the transfer did not end";
        return std::nullopt;
    }
    try {
        transfer.get();
        ADD_FAILURE() << "the transfer ended normally";
    } catch (const HTTPError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(HTTPEventLoopTransfer, AnswersTheWholeReplyWhateverItsFraming) {
    ModelStandIn standIn;
    HTTPClient client;
    EventLoopThread loop;
    for (const char* framing : {"length", "chunked", "close"}) {
        standIn.script(Json::array({{{"status", 201},
                                     {"headers", {{"X-Kind", "scripted"}}},
                                     {"body", "first second"},
                                     {"split_at", 6},
                                     {"framing", framing}}}));
        const HTTPResponse reply = start(loop.executor(), client, getFrom(standIn)).get();
        EXPECT_EQ(reply.status, 201) << framing;
        EXPECT_EQ(reply.body, "first second") << framing;
        EXPECT_THAT(reply.headers, ::testing::Contains(std::pair<std::string, std::string>("X-Kind", "scripted")))
            << framing;
    }
}

TEST(HTTPEventLoopTransfer, StreamsEachChunkToTheSinkAsItArrives) {
    ModelStandIn standIn;
    // One byte at a time, each held back until the test lets it go.
    standIn.script(Json::array({{{"status", 200}, {"body", "xyz"}, {"split", "byte"}, {"paced", true}}}));
    HTTPClient client;
    EventLoopThread loop;
    // The sink runs on the loop's thread; the test waits for each chunk
    // before the stand-in may send the next, so no two can arrive together.
    std::vector<std::promise<std::string>> chunks(3);
    std::size_t seen = 0;
    long statusAtFirstChunk = 0;
    const HTTPClient::BodySink sink = [&](const HTTPResponse& head, std::string_view chunk) {
        if (seen == 0) statusAtFirstChunk = head.status;
        if (seen < chunks.size()) chunks[seen++].set_value(std::string(chunk));
        return true;
    };
    auto transfer = start(loop.executor(), client, getFrom(standIn), sink);
    std::vector<std::string> received;
    for (auto& promise : chunks) {
        standIn.release();
        auto arrived = promise.get_future();
        ASSERT_EQ(arrived.wait_for(kBound), std::future_status::ready);
        received.push_back(arrived.get());
    }
    const HTTPResponse reply = transfer.get();
    EXPECT_EQ(received, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(statusAtFirstChunk, 200);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.empty());
}

TEST(HTTPEventLoopTransfer, ManyTransfersRunAtOnceInOneThreadsLoopAndAllComplete) {
    constexpr int kTransfers = 24;
    ModelStandIn standIn;
    HTTPClient client;
    // Every reply is held back until all requests have arrived: they can
    // only all arrive if no transfer waits for another in the loop.
    Json replies = Json::array();
    for (int i = 0; i < kTransfers; ++i) replies.push_back({{"body", "reply"}, {"paced", true}});
    standIn.script(replies);
    EventLoopThread loop;
    std::vector<std::future<HTTPResponse>> transfers;
    for (int i = 0; i < kTransfers; ++i) transfers.push_back(start(loop.executor(), client, getFrom(standIn)));
    ASSERT_TRUE(standIn.waitRequests(kTransfers));
    standIn.release(kTransfers);
    for (auto& transfer : transfers) {
        ASSERT_EQ(transfer.wait_for(kBound), std::future_status::ready);
        const HTTPResponse reply = transfer.get();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "reply");
    }
}

// Callers that each make requests one after another: every finished
// transfer hands its kept-alive connection to the next one, often on
// another thread of the pool.
boost::asio::awaitable<std::string> oneAfterAnother(const HTTPClient& client, HTTPRequest request, int count) {
    std::string bodies;
    for (int i = 0; i < count; ++i) {
        auto exchange = client.asyncPerform(request);
        const HTTPResponse reply = co_await std::move(exchange);
        bodies += reply.body;
    }
    co_return bodies;
}

TEST(HTTPEventLoopTransfer, TransfersAwaitedOnAThreadPoolAllComplete) {
    // Several threads run the pool's reactor and handlers, so readiness can
    // be seen on another thread than the one busy with its transfer.
    constexpr int kCallers = 8;
    constexpr int kEach = 8;
    ModelStandIn standIn;
    HTTPClient client;
    Json replies = Json::array();
    for (int i = 0; i < kCallers * kEach; ++i) replies.push_back({{"body", "ab"}, {"split_at", 1}});
    standIn.script(replies);
    boost::asio::thread_pool pool(4);
    std::vector<std::future<std::string>> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(
            boost::asio::co_spawn(pool, oneAfterAnother(client, getFrom(standIn), kEach), boost::asio::use_future));
    }
    std::string expected;
    for (int i = 0; i < kEach; ++i) expected += "ab";
    for (auto& caller : callers) {
        ASSERT_EQ(caller.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(caller.get(), expected);
    }
    pool.join();
}

TEST(HTTPEventLoopTransfer, AStopRequestEndsAHangingTransferAtOnceAndClosesItsConnection) {
    ModelStandIn standIn;
    standIn.script(Json::array({{{"body", "data: one\n"}, {"stall", true}}}));
    HTTPClient client;
    EventLoopThread loop;
    std::stop_source stop;
    HTTPRequest request = getFrom(standIn);
    request.stop = stop.get_token();
    request.idleTimeout = std::chrono::minutes(10);
    FirstChunk firstChunk;
    auto transfer = start(loop.executor(), client, request, firstChunk.sink());
    firstChunk.wait();
    stop.request_stop();
    const auto error = failure(std::move(transfer));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HTTPError::Kind::cancelled);
    EXPECT_STREQ(error->what(), "Cancelled");
    EXPECT_TRUE(standIn.waitClosed(0));
}

TEST(HTTPEventLoopTransfer, AStopRequestedBeforehandSendsNothing) {
    ModelStandIn standIn;
    HTTPClient client;
    EventLoopThread loop;
    std::stop_source stop;
    stop.request_stop();
    HTTPRequest request = getFrom(standIn);
    request.stop = stop.get_token();
    const auto error = failure(start(loop.executor(), client, request));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HTTPError::Kind::cancelled);
    EXPECT_TRUE(standIn.requests().empty());
}

TEST(HTTPEventLoopTransfer, AnEventLoopDestroyedMidTransferClosesItsConnection) {
    ModelStandIn standIn;
    standIn.script(Json::array({{{"body", "data: one\n"}, {"stall", true}}}));
    HTTPClient client;
    auto loop = std::make_unique<EventLoopThread>();
    FirstChunk firstChunk;
    auto transfer = start(loop->executor(), client, getFrom(standIn), firstChunk.sink());
    firstChunk.wait();
    // The coroutine goes with its loop, and the transfer with it.
    loop.reset();
    EXPECT_TRUE(standIn.waitClosed(0));
    EXPECT_THROW(transfer.get(), std::future_error);
    // The client's handles are whole again: the next transfer works.
    standIn.script(Json::array({{{"body", "after"}}}));
    EventLoopThread next;
    EXPECT_EQ(start(next.executor(), client, getFrom(standIn)).get().body, "after");
}

TEST(HTTPEventLoopTransfer, ASilentServerEndsTheTransferAtTheIdleTimeOut) {
    ModelStandIn standIn;
    standIn.script(Json::array({{{"body", ""}, {"stall", true}}}));
    HTTPClient client;
    EventLoopThread loop;
    HTTPRequest request = getFrom(standIn);
    request.idleTimeout = std::chrono::milliseconds(200);
    const auto error = failure(start(loop.executor(), client, request));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HTTPError::Kind::transport);
    EXPECT_STREQ(error->what(), "The request timed out.");
}

// Nothing but the time-outs ends these transfers: libcurl's own (a TLS
// handshake that a silent listener never answers ends at the connect
// time-out) and the idle one, on an event loop and on a pool's strands.
TEST(HTTPEventLoopTransfer, EachTimeOutEndsAStalledTransferOnEitherKindOfExecutor) {
    struct Case {
        const char* name;
        bool onPool;
        bool handshakeStalls;
        const char* message;
    };
    const Case cases[] = {
        {"connect time-out, loop", false, true, "time"},
        {"connect time-out, pool", true, true, "time"},
        {"idle time-out, pool", true, false, "The request timed out."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::LoopbackPort silent;
        ASSERT_EQ(::listen(silent.socket(), 16), 0);
        ModelStandIn standIn;
        standIn.script(Json::array({{{"body", ""}, {"stall", true}}}));
        HTTPRequest request = getFrom(standIn);
        if (c.handshakeStalls) {
            request.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
            request.connectTimeout = std::chrono::milliseconds(300);
            request.idleTimeout = std::chrono::minutes(10);
        } else {
            request.idleTimeout = std::chrono::milliseconds(300);
        }
        HTTPClient client;
        EventLoopThread loop;
        boost::asio::thread_pool pool(2);
        const boost::asio::any_io_executor executor =
            c.onPool ? boost::asio::any_io_executor(pool.get_executor()) : loop.executor();
        const auto error = failure(start(executor, client, request));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), HTTPError::Kind::transport);
        EXPECT_THAT(error->what(), ::testing::HasSubstr(c.message));
        // Nothing is left waiting on the pool once its transfer ended.
        pool.join();
    }
}

// libcurl as it is when it runs a transfer less than a millisecond before
// its connect time-out (a late socket event, or a late wake for an earlier
// time-out): it counts the time-out as passed while its own check finds it
// not yet reached, drops it, names no time-out from then on and has none
// to run when asked, until a run of the transfer makes it look at the time
// left. Real libcurl does this by chance; here the first time-out libcurl
// names once a handshake waits for its server (the connect one: the
// handshake is past every earlier one) is dropped, after it was named or
// before. For one transfer at a time.
class CurlThatDropsItsTimeOut {
public:
    explicit CurlThatDropsItsTimeOut(bool namedFirst) : table_(CurlLibrary::replaceableForTests()), saved_(table_) {
        namesItFirst = namedFirst;
        realSetopt = saved_.multi_setopt;
        realSocketAction = saved_.multi_socket_action;
        handshakeWaits = false;
        droppedIt = false;
        table_.multi_setopt = &setopt;
        table_.multi_socket_action = &socketAction;
    }
    ~CurlThatDropsItsTimeOut() { table_ = saved_; }
    CurlThatDropsItsTimeOut(const CurlThatDropsItsTimeOut&) = delete;
    CurlThatDropsItsTimeOut& operator=(const CurlThatDropsItsTimeOut&) = delete;

    // Whether the transfer got as far as the time-out being dropped.
    bool dropped() const { return droppedIt; }

private:
    static CURLMcode setopt(CURLM* multi, CURLMoption option, ...) {
        va_list arguments;
        va_start(arguments, option);
        CURLMcode result;
        if (option == CURLMOPT_TIMERFUNCTION) {
            timer = va_arg(arguments, curl_multi_timer_callback);
            result = realSetopt(multi, option, timer ? &onTimer : nullptr);
        } else if (option == CURLMOPT_SOCKETFUNCTION) {
            socket = va_arg(arguments, curl_socket_callback);
            result = realSetopt(multi, option, socket ? &onSocket : nullptr);
        } else if (option == CURLMOPT_TIMERDATA) {
            timerData = va_arg(arguments, void*);
            result = realSetopt(multi, option, timerData);
        } else if (option >= CURLOPTTYPE_OBJECTPOINT) {
            result = realSetopt(multi, option, va_arg(arguments, void*));
        } else {
            result = realSetopt(multi, option, va_arg(arguments, long));
        }
        va_end(arguments);
        return result;
    }
    static int onTimer(CURLM* multi, long milliseconds, void* data) {
        if (droppedIt && milliseconds > 0) return timer(multi, -1, data);
        if (!handshakeWaits || milliseconds <= 0) return timer(multi, milliseconds, data);
        droppedIt = true;
        if (namesItFirst && timer(multi, milliseconds, data) != 0) return -1;
        return timer(multi, -1, data);
    }
    static int onSocket(CURL* easy, curl_socket_t s, int what, void* data, void* socketData) {
        if (what == CURL_POLL_IN) handshakeWaits = true;
        return socket(easy, s, what, data, socketData);
    }
    static CURLMcode socketAction(CURLM* multi, curl_socket_t s, int events, int* running) {
        if (droppedIt && s == CURL_SOCKET_TIMEOUT) {
            *running = 1;
            return CURLM_OK;
        }
        return realSocketAction(multi, s, events, running);
    }

    static inline decltype(CurlLibrary::multi_setopt) realSetopt = nullptr;
    static inline decltype(CurlLibrary::multi_socket_action) realSocketAction = nullptr;
    static inline curl_multi_timer_callback timer = nullptr;
    static inline curl_socket_callback socket = nullptr;
    static inline void* timerData = nullptr;
    static inline bool namesItFirst = true;
    static inline bool handshakeWaits = false;
    static inline bool droppedIt = false;

    CurlLibrary& table_;
    const CurlLibrary saved_;
};

TEST(HTTPEventLoopTransfer, AConnectTimeOutLibcurlDroppedStillEndsTheTransfer) {
    struct Case {
        const char* name;
        bool namedFirst;
        bool onPool;
    };
    const Case cases[] = {
        {"named, then dropped, loop", true, false},
        {"named, then dropped, pool", true, true},
        {"dropped unnamed, loop", false, false},
        {"dropped unnamed, pool", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool onPool = c.onPool;
        const CurlThatDropsItsTimeOut dropping(c.namedFirst);
        const test::LoopbackPort silent;
        ASSERT_EQ(::listen(silent.socket(), 16), 0);
        HTTPRequest request;
        request.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
        // Long enough that libcurl names it after the handshake has begun
        // even on a loaded machine (the CA file alone may take half a second).
        request.connectTimeout = std::chrono::seconds(3);
        request.idleTimeout = std::chrono::minutes(10);
        HTTPClient client;
        EventLoopThread loop;
        boost::asio::thread_pool pool(2);
        const boost::asio::any_io_executor executor =
            onPool ? boost::asio::any_io_executor(pool.get_executor()) : loop.executor();
        const auto error = failure(start(executor, client, request));
        ASSERT_TRUE(error);
        EXPECT_TRUE(dropping.dropped());
        EXPECT_EQ(error->kind(), HTTPError::Kind::transport);
        // libcurl's own connect time-out, not the idle one.
        EXPECT_THAT(error->what(), ::testing::HasSubstr("time"));
        EXPECT_STRNE(error->what(), "The request timed out.");
        pool.join();
    }
}

TEST(HTTPEventLoopTransfer, ARefusedConnectionIsATransportError) {
    // Bound but never listening: the port stays ours, and a connection to
    // it is refused.
    const test::LoopbackPort unlistened;
    HTTPClient client;
    EventLoopThread loop;
    HTTPRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(unlistened.port()) + "/";
    const auto error = failure(start(loop.executor(), client, request));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HTTPError::Kind::transport);
    EXPECT_THAT(error->what(), ::testing::HasSubstr("onnect"));
}

// The numbers of the connections the stand-in's requests came on, in order.
std::vector<int> connectionsOf(ModelStandIn& standIn) {
    std::vector<int> numbers;
    for (const Json& entry : standIn.requests()) numbers.push_back(entry["connection"].get<int>());
    return numbers;
}

// The body each of `count` requests answers, taken from `executors` in turn.
std::vector<std::string> oneAtATime(ModelStandIn& standIn, const HTTPClient& client,
                                    const std::vector<boost::asio::any_io_executor>& executors, int count) {
    std::vector<std::string> bodies;
    for (int i = 0; i < count; ++i) {
        auto transfer = start(executors[i % executors.size()], client, getFrom(standIn));
        if (transfer.wait_for(kBound) != std::future_status::ready) {
            ADD_FAILURE() << "request " << i << " did not end";
            break;
        }
        bodies.push_back(transfer.get().body);
    }
    return bodies;
}

Json lengthReplies(int count) {
    Json replies = Json::array();
    for (int i = 0; i < count; ++i) replies.push_back({{"body", std::to_string(i)}, {"framing", "length"}});
    return replies;
}

std::vector<std::string> numbersUpTo(int count) {
    std::vector<std::string> numbers;
    for (int i = 0; i < count; ++i) numbers.push_back(std::to_string(i));
    return numbers;
}

TEST(HTTPEventLoopTransfer, SequentialTransfersReuseOneConnectionWithTheBlockingOnes) {
    ModelStandIn standIn;
    standIn.script(lengthReplies(4));
    HTTPClient client;
    EventLoopThread loop;
    EXPECT_EQ(start(loop.executor(), client, getFrom(standIn)).get().body, "0");
    EXPECT_EQ(start(loop.executor(), client, getFrom(standIn)).get().body, "1");
    EXPECT_EQ(client.perform(getFrom(standIn)).body, "2");
    // The loop still watches the connection the blocking transfer used.
    EXPECT_EQ(start(loop.executor(), client, getFrom(standIn)).get().body, "3");
    EXPECT_EQ(connectionsOf(standIn), (std::vector<int>{0, 0, 0, 0}));
}

// A loop keeps watching a kept-alive connection between requests. Whichever
// way a connection ends between two requests, the next one's socket (most
// often given the same number) is watched afresh and answers.
TEST(HTTPEventLoopTransfer, EveryWayAConnectionEndsBetweenRequestsLeavesTheNextOneAnswered) {
    struct Case {
        const char* name;
        Json reply;
        bool keptAlive;
    };
    const std::vector<Case> cases{
        {"kept alive", {{"framing", "length"}}, true},
        {"announced close", {{"framing", "length"}, {"headers", {{"Connection", "close"}}}}, false},
        {"close as the end", {{"framing", "close"}}, false},
        {"silent hang-up", {{"framing", "length"}, {"hang_up", true}}, false},
    };
    constexpr int kRequests = 12;
    // A wait that misses its socket is only ended by libcurl's own timer, at
    // the connect time-out, so an answer must come well before that.
    constexpr auto kAnswerBound = kBound / 3;
    for (const Case& c : cases) {
        ModelStandIn standIn;
        HTTPClient client;
        EventLoopThread loop;
        HTTPRequest request = getFrom(standIn);
        request.connectTimeout = kBound;
        for (int i = 0; i < kRequests; ++i) {
            Json reply = c.reply;
            reply["body"] = std::to_string(i);
            standIn.script(Json::array({reply}));
            auto transfer = start(loop.executor(), client, request);
            ASSERT_EQ(transfer.wait_for(kAnswerBound), std::future_status::ready) << c.name << ", request " << i;
            EXPECT_EQ(transfer.get().body, std::to_string(i)) << c.name;
            // The next request goes out once the server has ended this one's connection.
            if (!c.keptAlive) {
                ASSERT_TRUE(standIn.waitClosed(i)) << c.name << ", request " << i;
            }
        }
        const std::vector<int> connections = connectionsOf(standIn);
        std::vector<int> expected(kRequests, 0);
        if (!c.keptAlive) {
            std::iota(expected.begin(), expected.end(), 0);
        }
        EXPECT_EQ(connections, expected) << c.name;
    }
}

// A connection passes between loops, and outlives both a loop that watched
// it and, the other way round, the client while loops that watched it run.
TEST(HTTPEventLoopTransfer, AKeptConnectionPassesBetweenLoopsAndOutlivesTheOneThatWatchedIt) {
    constexpr int kRequests = 9;
    ModelStandIn standIn;
    standIn.script(lengthReplies(kRequests));
    EventLoopThread second;
    EventLoopThread third;
    auto client = std::make_unique<HTTPClient>();
    {
        EventLoopThread first;
        EXPECT_EQ(start(first.executor(), *client, getFrom(standIn)).get().body, "0");
    }
    const std::vector<std::string> bodies = oneAtATime(standIn, *client, {second.executor(), third.executor()},
                                                       kRequests - 1);
    const std::vector<std::string> all = numbersUpTo(kRequests);
    EXPECT_EQ(bodies, std::vector<std::string>(all.begin() + 1, all.end()));
    EXPECT_EQ(connectionsOf(standIn), std::vector<int>(kRequests, 0));
    // The client closes its connection while the loops that watched it run,
    // and they go on watching a new client's.
    client.reset();
    HTTPClient next;
    standIn.script(lengthReplies(2));
    EXPECT_EQ(oneAtATime(standIn, next, {second.executor(), third.executor()}, 2), numbersUpTo(2));
    EXPECT_EQ(connectionsOf(standIn).back(), 1);
}

TEST(HTTPEventLoopTransfer, AHeaderWithALineBreakIsRefusedUnsent) {
    ModelStandIn standIn;
    HTTPClient client;
    EventLoopThread loop;
    HTTPRequest request = getFrom(standIn);
    request.headers = {{"Authorization", "Bearer k\r\nX-Injected: 1"}};
    const auto error = failure(start(loop.executor(), client, request));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HTTPError::Kind::transport);
    EXPECT_TRUE(standIn.requests().empty());
}

}  // namespace
}  // namespace velto
