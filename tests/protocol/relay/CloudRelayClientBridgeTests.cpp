#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <set>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "RelayStandIn.hpp"
#include "RelayTestPeers.hpp"
#include "protocol/cloud/CloudAPIError.hpp"
#include "protocol/relay/CloudRelayClientBridge.hpp"
#include "protocol/relay/CloudRelayMacTunnel.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Channel = CloudRelayClientBridge::Channel;

// Coroutines as plain functions: g++ 12 mishandles lambda coroutine captures.
asio::awaitable<bool> probeFromIO(std::string host, int port, double timeout) {
    co_return co_await CloudRelayClientBridge::probeTCP(std::move(host), port, timeout);
}

asio::awaitable<void> closeFromIO(std::shared_ptr<CloudRelayClientBridge> bridge) {
    co_await bridge->closeAndWait();
}

class CloudRelayClientBridgeTest : public ::testing::Test {
protected:
    CloudRelayClientBridgeTest() : work_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~CloudRelayClientBridgeTest() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    bool probe(std::string host, int port, double timeout) {
        return asio::co_spawn(io_, probeFromIO(std::move(host), port, timeout), asio::use_future).get();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

TEST_F(CloudRelayClientBridgeTest, BuildsTheRelayAddressFromTheTrimmedBase) {
    struct Case {
        const char* base;
        const char* stored;
        const char* agentURL;  // empty: none
    } cases[] = {
        {"  wss://relay.test/v1/client/ \n", "wss://relay.test/v1/client",
         "wss://relay.test/v1/client?session_id=s%201&channel=agent&access_token=t%26x%3Dy"},
        {"wss://relay.test//", "wss://relay.test/",
         "wss://relay.test/?session_id=s%201&channel=agent&access_token=t%26x%3Dy"},
        {"ws://127.0.0.1:9/c?region=eu&x=1", "ws://127.0.0.1:9/c?region=eu&x=1",
         "ws://127.0.0.1:9/c?region=eu&x=1&session_id=s%201&channel=agent&access_token=t%26x%3Dy"},
        {"https://relay.test/", "https://relay.test", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        CloudRelayClientBridge bridge(io_.get_executor(), c.base, "s 1", "t&x=y");
        EXPECT_EQ(bridge.wsBase(), c.stored);
        EXPECT_EQ(bridge.host(), "127.0.0.1");
        EXPECT_EQ(bridge.sshPort(), 0);
        auto url = bridge.relayURL(Channel::agent);
        EXPECT_EQ(url.value_or(""), c.agentURL);
    }
}

TEST_F(CloudRelayClientBridgeTest, ProbeTCPAnswersFromTheConnectionOrTheArguments) {
    test::EchoServer echo;
    EXPECT_TRUE(probe("127.0.0.1", echo.port(), 10));
    EXPECT_FALSE(probe("127.0.0.1", test::closedPort(), 10));
    EXPECT_FALSE(probe("127.0.0.1", 0, 10));
    EXPECT_FALSE(probe("127.0.0.1", 70000, 10));
    EXPECT_FALSE(probe("", echo.port(), 10));
    // A time-out of zero ends before any connection can finish.
    EXPECT_FALSE(probe("127.0.0.1", echo.port(), 0));
}

// A client reaches an echo server behind the tunnel: bridge -> relay (join
// mode) -> tunnel stream -> local port, and back.
TEST_F(CloudRelayClientBridgeTest, CarriesAClientThroughTheRelayAndTheTunnelToTheHost) {
    test::RelayStandIn relay;
    test::EchoServer echo;
    ManualClock clock;
    CloudRelayMacTunnel::Options options;
    options.url = relay.tunnelURL();
    options.sshPort = echo.port();
    options.agentPort = echo.port();
    options.mediaPort = echo.port();
    options.time.now = [&] { return clock.now(); };
    options.time.sleep = [&](RelayTimeSource::Duration d, std::stop_token stop) { return clock.sleep(d, stop); };
    auto tunnel = CloudRelayMacTunnel::create(io_.get_executor(), options);
    tunnel->start();
    ASSERT_TRUE(relay.waitForFrames([](const auto& frames) { return !frames.empty(); }));

    auto bridge = CloudRelayClientBridge::start(io_.get_executor(), relay.clientBase(), "sess", "tok");
    std::set<std::uint16_t> ports{bridge->sshPort(), bridge->agentPort(), bridge->mediaPort()};
    EXPECT_EQ(ports.size(), 3u);

    asio::io_context clientIO;
    std::vector<std::string> payloads;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 3; ++i) {
        payloads.push_back(test::randomBytes(static_cast<std::size_t>(i + 1) * 1024 * 1024 + 3, 40 + i));
        clients.emplace_back(clientIO);
        std::uint16_t port = i == 0 ? bridge->sshPort() : i == 1 ? bridge->agentPort() : bridge->mediaPort();
        clients.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        // Written before the relay socket is open: it waits, in order.
        asio::write(clients.back(), asio::buffer(payloads.back()));
    }
    for (int i = 0; i < 3; ++i) {
        std::string echoed(payloads[i].size(), '\0');
        asio::read(clients[i], asio::buffer(echoed));
        EXPECT_TRUE(echoed == payloads[i]) << "client " << i;
    }
    auto targets = relay.requestTargets();
    for (const char* channel : {"ssh", "agent", "media"}) {
        std::string expected = std::string("/client?session_id=sess&channel=") + channel + "&access_token=tok";
        EXPECT_NE(std::find(targets.begin(), targets.end(), expected), targets.end()) << channel;
    }

    // After close the ports refuse and the open connections end.
    asio::co_spawn(io_, closeFromIO(bridge), asio::use_future).get();
    char byte;
    boost::system::error_code ec;
    clients[0].read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
    tcp::socket late(clientIO);
    late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bridge->sshPort()), ec);
    EXPECT_TRUE(ec);
    bridge->close();  // a second close changes nothing
    tunnel->stop();
}

}  // namespace
}  // namespace velto
