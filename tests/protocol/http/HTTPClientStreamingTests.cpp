#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "protocol/http/HTTPClient.hpp"
#include "protocol/http/HTTPURL.hpp"
#include "support/TestSupport.hpp"
#include "tests/support/ModelStandIn.hpp"

namespace velto {
namespace {

using test::ModelStandIn;

HTTPRequest postTo(const ModelStandIn& standIn) {
    HTTPRequest request;
    request.method = "POST";
    request.url = standIn.origin() + "/stream";
    request.body = "{}";
    return request;
}

TEST(HTTPClientStreaming, AStopRequestAbortsAStalledTransferAndClosesItsConnection) {
    ModelStandIn standIn;
    standIn.script(Json::array({{{"pieces", {"data: one\n"}}, {"stall", true}}}));
    HTTPClient client;
    std::stop_source stop;
    HTTPRequest request = postTo(standIn);
    request.stop = stop.get_token();
    request.idleTimeout = std::chrono::minutes(10);
    std::promise<void> firstPiece;
    auto transfer = std::async(std::launch::async, [&] {
        bool told = false;
        client.perform(request, [&](const HTTPResponse&, std::string_view) {
            if (!std::exchange(told, true)) firstPiece.set_value();
            return true;
        });
    });
    firstPiece.get_future().wait();
    stop.request_stop();
    try {
        transfer.get();
        ADD_FAILURE() << "the transfer ended normally";
    } catch (const HTTPError& error) {
        EXPECT_EQ(error.kind(), HTTPError::Kind::cancelled);
        EXPECT_STREQ(error.what(), "Cancelled");
    }
    EXPECT_TRUE(standIn.waitClosed(0));
}

TEST(HTTPClientStreaming, AStopRequestedBeforehandSendsNothing) {
    ModelStandIn standIn;
    HTTPClient client;
    std::stop_source stop;
    stop.request_stop();
    HTTPRequest request = postTo(standIn);
    request.stop = stop.get_token();
    EXPECT_THROW(client.perform(request), HTTPError);
    EXPECT_TRUE(standIn.requests().empty());
}

TEST(HTTPClientStreaming, AServerThatNeverAnswersTheHandshakeFailsAtTheConnectTimeout) {
    // Listening without ever accepting: the kernel completes TCP, and the
    // TLS handshake then waits for an answer that never comes.
    const test::LoopbackPort listener;
    ASSERT_EQ(::listen(listener.socket(), 4), 0);
    HTTPRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/";
    request.connectTimeout = std::chrono::milliseconds(200);
    request.idleTimeout = std::chrono::minutes(10);
    try {
        HTTPClient().perform(request);
        ADD_FAILURE() << "the transfer ended normally";
    } catch (const HTTPError& error) {
        EXPECT_EQ(error.kind(), HTTPError::Kind::transport);
        EXPECT_THAT(error.what(), ::testing::ContainsRegex("time(d out|out)"));
    }
}

TEST(HTTPClientStreaming, AHeaderWithALineBreakIsRefusedUnsent) {
    ModelStandIn standIn;
    for (const auto& header : {HTTPHeaders{{"Authorization", "Bearer k\r\nX-Injected: 1"}},
                               HTTPHeaders{{"X-Name\nInjected", "v"}}}) {
        HTTPRequest request = postTo(standIn);
        request.headers = header;
        EXPECT_THROW(HTTPClient().perform(request), HTTPError);
    }
    EXPECT_TRUE(standIn.requests().empty());
}

TEST(HTTPURL, AppendingAPathComponentPutsExactlyOneSlashBeforeIt) {
    struct Case {
        const char* base;
        const char* url;
    };
    const Case cases[] = {
        {"https://api.example/v1", "https://api.example/v1/chat/completions"},
        {"https://api.example/v1/", "https://api.example/v1/chat/completions"},
        {"https://api.example", "https://api.example/chat/completions"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/chat/completions"},
        {"https://api.example/v1?x=1", "https://api.example/v1/chat/completions?x=1"},
    };
    for (const auto& c : cases) {
        const auto appended = HTTPURL::parse(c.base)->appendingPathComponent("chat/completions");
        ASSERT_TRUE(appended) << c.base;
        EXPECT_EQ(appended->text, c.url) << c.base;
    }
}

}  // namespace
}  // namespace velto
