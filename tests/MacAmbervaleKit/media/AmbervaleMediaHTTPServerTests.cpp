#include "MacAmbervaleKit/media/AmbervaleMediaHTTPServer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "FakeMediaPort.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaHTTPOrigins.hpp"
#include "support/FakeLocalPeers.hpp"
#include "support/FakeUserDefaults.hpp"
#include "support/LogCapture.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// A blocking client of the bridge; reads give up after 30 s.
class HTTPClient {
public:
    explicit HTTPClient(std::uint16_t port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~HTTPClient() { ::close(fd_); }
    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything until the bridge closes, or until `until` has arrived.
    std::string read(const std::string& until = {}) {
        while (until.empty() || received_.find(until) == std::string::npos) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 30000) != 1) break;
            char buffer[4096];
            const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ended_ = true;
                break;
            }
            received_.append(buffer, static_cast<std::size_t>(got));
        }
        return received_;
    }
    bool ended() const { return ended_; }

private:
    int fd_ = -1;
    std::string received_;
    bool ended_ = false;
};

class AmbervaleMediaHTTPServerTests : public ::testing::Test {
protected:
    AmbervaleMediaHTTPServerTests() {
        actor.start();
        actor.call([&] {
            AmbervaleMediaHTTPServer::Services services;
            services.clock = &clock;
            services.defaults = defaults;
            services.proofs = proofs;
            server = std::make_shared<AmbervaleMediaHTTPServer>(actor.context(), 0, media.port(), services);
            server->sessionProvider = [] {
                return std::vector<AmbervaleMediaSessionInfo>{{"default", "display", "Main", std::nullopt, true, 0, 5}};
            };
            server->start();
            port = *server->boundPort();
        });
    }
    ~AmbervaleMediaHTTPServerTests() override {
        actor.call([&] { server.reset(); });
        actor.stop();
    }

    static std::shared_ptr<FakeLocalPeers> localPeers() {
        auto peers = std::make_shared<FakeLocalPeers>();
        peers->setParty("127.0.0.1", LocalParty{LocalParty::Kind::owner, {}, 1000});
        peers->setParty("127.0.0.2", LocalParty{LocalParty::Kind::teammate, "mate", 1000});
        peers->setParty("127.0.0.3", LocalParty{LocalParty::Kind::otherUser, {}, 1001});
        return peers;
    }

    test::LogCapture log;
    ManualClock clock;
    std::shared_ptr<PeerProofs> proofs = std::make_shared<PeerProofs>(clock, PeerProofs::kLingering, localPeers());
    std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
    MainActor actor;
    test::FakeMediaPort media;
    std::shared_ptr<AmbervaleMediaHTTPServer> server;
    std::uint16_t port = 0;
};

TEST_F(AmbervaleMediaHTTPServerTests, ARequestIsAnsweredOnceAndTheConnectionEnds) {
    HTTPClient client(port);
    client.send("GET /media/sessions HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
    const std::string answer = client.read();
    EXPECT_TRUE(client.ended());
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 96\r\nContent-Type: application/json\r\n"
              "Vary: Origin\r\n\r\n"
              R"([{"isDefault":true,"key":"default","kind":"display","label":"Main","viewerLimit":5,"viewers":0}])");
    EXPECT_TRUE(log.contains("[media] media http ready http://127.0.0.1:" + std::to_string(port) +
                             " \xE2\x86\x92 media :" + std::to_string(media.port()) + " (origins="));
}

// A teammate's sandbox and another account's process are refused, with an
// allowed Origin or none, and no viewer reaches the media port for them.
TEST_F(AmbervaleMediaHTTPServerTests, OnlyTheOwnersOwnProcessesAreServed) {
    AmbervaleMediaHTTPOrigins::setAllowedOrigins(*defaults, {"https://page.example"});
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        for (const char* origin : {"", "Origin: https://page.example\r\n"}) {
            HTTPClient client(port, from);
            client.send(std::string("GET /media/h264.sse?target=disp:1 HTTP/1.1\r\nHost: 127.0.0.1\r\n") + origin +
                        "\r\n");
            const std::string answer = client.read();
            EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << from << answer;
            EXPECT_TRUE(answer.ends_with("\r\n\r\norigin not allowed\n")) << from << answer;
        }
    }
    actor.call([&] { EXPECT_EQ(server->subscriberCount(), 0u); });
    HTTPClient owner(port, "127.0.0.1");
    owner.send("GET /media/h264.sse HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://page.example\r\n\r\n");
    EXPECT_NE(owner.read("retry: 1000\n\n").find("HTTP/1.1 200 OK"), std::string::npos);
    ASSERT_TRUE(media.acceptViewer());
    EXPECT_EQ(media.readMessage()["type"], "streamHello");
}

TEST_F(AmbervaleMediaHTTPServerTests, AHeadNotCompleteWithinTenSecondsGetsBadRequest) {
    HTTPClient client(port);
    client.send("GET /media/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(9s);
    clock.advance(1s);
    const std::string answer = client.read();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nbad request\n")) << answer;
}

TEST_F(AmbervaleMediaHTTPServerTests, StoppingEndsEveryStreamAndClosesEachSubscriberOnce) {
    HTTPClient first(port), second(port);
    const std::string request = "GET /media/h264.sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    first.send(request);
    EXPECT_NE(first.read("retry: 1000\n\n").find("Content-Type: text/event-stream"), std::string::npos);
    ASSERT_TRUE(media.acceptViewer());
    EXPECT_EQ(media.readMessage()["type"], "streamHello");
    second.send(request);
    second.read("retry: 1000\n\n");
    actor.call([&] {
        EXPECT_EQ(server->subscriberCount(), 2u);
        server->stop();
        EXPECT_EQ(server->subscriberCount(), 0u);
        EXPECT_FALSE(server->isListening());
    });
    first.read();
    second.read();
    EXPECT_TRUE(first.ended());
    EXPECT_TRUE(second.ended());
    const std::string text = log.text();
    for (const char* line : {"media http sse open #1 origin=\"\" tier=\"auto\" target=\"default\" (n=1)",
                             "media http sse open #2 origin=\"\" tier=\"auto\" target=\"default\" (n=2)"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    for (const char* closed : {"media http sse #1 closed", "media http sse #2 closed"}) {
        const auto at = text.find(closed);
        ASSERT_NE(at, std::string::npos) << closed;
        EXPECT_EQ(text.find(closed, at + 1), std::string::npos) << closed;
    }
}

}  // namespace
}  // namespace velto
