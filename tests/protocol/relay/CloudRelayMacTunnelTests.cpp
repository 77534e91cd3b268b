#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "RelayStandIn.hpp"
#include "RelayTestPeers.hpp"
#include "protocol/relay/CloudRelayMacTunnel.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::RelayStandIn;

struct Report {
    bool connected;
    std::optional<std::string> detail;
};

class CloudRelayMacTunnelTest : public ::testing::Test {
protected:
    CloudRelayMacTunnelTest() : work_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    ~CloudRelayMacTunnelTest() override {
        if (tunnel_) {
            tunnel_->stop();
            // Every test ends with a stop that says so; one that never came is a fault.
            if (!waitForReport([](const Report& r) { return !r.connected && !r.detail; }))
                ADD_FAILURE() << "the tunnel's stop reported no (false, none)";
        }
        tunnel_.reset();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::shared_ptr<CloudRelayMacTunnel> makeTunnel(std::uint16_t mediaPort = 0) {
        CloudRelayMacTunnel::Options options;
        options.url = relay_.tunnelURL();
        options.sshPort = echo_.port();
        options.agentPort = echo_.port();
        options.mediaPort = mediaPort;
        options.urlProvider = [this] {
            std::lock_guard lock(mutex_);
            if (providerError_) throw std::runtime_error(*providerError_);
            return relay_.tunnelURL();
        };
        options.onStateChange = [this](bool connected, std::optional<std::string> detail) {
            {
                std::lock_guard lock(mutex_);
                reports_.push_back({connected, std::move(detail)});
            }
            changed_.notify_all();
        };
        options.reportExecutor = io_.get_executor();
        options.time.now = [this] { return clock_.now(); };
        options.time.sleep = [this](RelayTimeSource::Duration d, std::stop_token stop) {
            return clock_.sleep(d, std::move(stop));
        };
        options.jitter = [] { return 0.5; };
        tunnel_ = CloudRelayMacTunnel::create(io_.get_executor(), std::move(options));
        return tunnel_;
    }

    // Waits for a report that matches, counting from the first unseen one.
    bool waitForReport(const std::function<bool(const Report&)>& match) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] {
            while (seen_ < reports_.size()) {
                if (match(reports_[seen_++])) return true;
            }
            return false;
        });
    }

    bool waitConnected() {
        return waitForReport([](const Report& r) { return r.connected; });
    }

    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    // The time from now until the earliest armed timer.
    std::optional<Clock::Duration> nextWait() {
        auto next = clock_.nextWakeTime();
        if (!next) return std::nullopt;
        return *next - clock_.now();
    }

    static auto countFrames(int type, std::uint32_t stream) {
        return [type, stream](const std::vector<RelayStandIn::Frame>& frames) {
            std::size_t n = 0;
            for (const auto& f : frames) n += f.type == type && f.streamId == stream;
            return n;
        };
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    ManualClock clock_;
    RelayStandIn relay_;
    test::EchoServer echo_;
    std::shared_ptr<CloudRelayMacTunnel> tunnel_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::size_t seen_ = 0;
    std::optional<std::string> providerError_;
};

TEST_F(CloudRelayMacTunnelTest, SaysHelloAndReportsConnectedOnTheAcknowledgement) {
    makeTunnel()->start();
    tunnel_->start();  // a second start makes no second attempt
    ASSERT_TRUE(waitConnected());
    EXPECT_TRUE(tunnel_->isConnected());
    auto frames = relay_.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().type, 4);
    EXPECT_EQ(frames.front().channel, 0);
    EXPECT_EQ(frames.front().streamId, 0u);
    EXPECT_EQ(relay_.tunnelsAccepted(), 1u);
    EXPECT_EQ(relay_.requestTargets().front(), "/tunnel?device=d1&access_token=secret-token");
}

TEST_F(CloudRelayMacTunnelTest, CarriesBytesExactlyBothWaysForConcurrentStreams) {
    makeTunnel()->start();
    ASSERT_TRUE(waitConnected());
    const std::size_t sizes[] = {1, 32768, 32769, 700 * 1024, 3 * 1024 * 1024 + 17};
    std::vector<std::string> payloads;
    for (std::uint32_t i = 0; i < std::size(sizes); ++i) {
        payloads.push_back(test::randomBytes(sizes[i], i + 1));
        relay_.sendFrame(1, i % 2 ? 2 : 1, i + 1);
    }
    // Interleave the streams, in relay messages of up to 64 KiB.
    const std::size_t chunk = 65536;
    for (std::size_t offset = 0;; offset += chunk) {
        bool any = false;
        for (std::uint32_t i = 0; i < payloads.size(); ++i) {
            if (offset >= payloads[i].size()) continue;
            any = true;
            relay_.sendFrame(2, 1, i + 1, payloads[i].substr(offset, chunk));
        }
        if (!any) break;
    }
    for (std::uint32_t i = 0; i < payloads.size(); ++i) {
        ASSERT_TRUE(relay_.waitForStreamBytes(i + 1, payloads[i].size())) << "stream " << i + 1;
        EXPECT_TRUE(relay_.streamBytes(i + 1) == payloads[i]) << "stream " << i + 1;
    }
    // Frames back carry the channel the stream was opened on.
    for (const auto& f : relay_.frames()) EXPECT_NE(f.type, 3) << "no stream was closed";
}

TEST_F(CloudRelayMacTunnelTest, ARefusedLocalPortSendsOneCloseAndOpensOnlyKnownChannels) {
    makeTunnel(test::closedPort())->start();
    ASSERT_TRUE(waitConnected());
    relay_.sendFrame(1, 7, 5);  // channel 7 reads as control: opens nothing
    relay_.sendFrame(1, 3, 6);  // media: refused
    ASSERT_TRUE(relay_.waitForFrames([](const auto& f) { return countFrames(3, 6)(f) == 1; }));
    relay_.sendFrame(2, 3, 5, "x");
    relay_.sendFrame(1, 1, 8);
    relay_.sendFrame(2, 1, 8, "ping");
    ASSERT_TRUE(relay_.waitForStreamBytes(8, 4));
    auto frames = relay_.frames();
    EXPECT_EQ(countFrames(3, 5)(frames), 0u);
    EXPECT_EQ(countFrames(3, 6)(frames), 1u);
    for (const auto& f : frames) {
        if (f.type == 3 && f.streamId == 6) {
            EXPECT_EQ(f.channel, 3);
        }
    }
    EXPECT_TRUE(relay_.streamBytes(5).empty());
}

TEST_F(CloudRelayMacTunnelTest, ReconnectsByItselfAfterTheRelayDropsWithBackOff) {
    makeTunnel()->start();
    ASSERT_TRUE(waitConnected());
    relay_.sendFrame(1, 1, 1);
    relay_.dropTunnel();
    ASSERT_TRUE(waitForReport([](const Report& r) { return !r.connected && r.detail && !r.detail->empty(); }));
    EXPECT_FALSE(tunnel_->isConnected());
    // First wait 3 s; nothing happens before.
    ASSERT_TRUE(clock_.waitForSleepers(1));
    EXPECT_EQ(nextWait(), std::optional<Clock::Duration>(3s));
    clock_.advance(2999ms);
    EXPECT_EQ(relay_.tunnelsAccepted(), 1u);
    clock_.advance(1ms);
    ASSERT_TRUE(relay_.waitForTunnels(2));
    ASSERT_TRUE(waitConnected());

    // An acknowledged connection resets the back-off; unacknowledged ones double it.
    relay_.setWithholdHelloAck(true);
    relay_.dropTunnel();
    ASSERT_TRUE(waitForReport([](const Report& r) { return !r.connected; }));
    for (auto expected : {3s, 6s, 12s}) {
        ASSERT_TRUE(clock_.waitForSleepers(1));
        EXPECT_EQ(nextWait(), std::optional<Clock::Duration>(expected));
        auto before = relay_.tunnelsAccepted();
        clock_.advance(expected);
        ASSERT_TRUE(relay_.waitForTunnels(before + 1));
        ASSERT_TRUE(relay_.waitForFrames([&](const auto& f) { return countFrames(4, 0)(f) >= before + 1; }));
        ASSERT_TRUE(clock_.waitForSleepers(1));  // the handshake deadline
        EXPECT_EQ(nextWait(), std::optional<Clock::Duration>(20s));
        clock_.advance(20s);
        ASSERT_TRUE(waitForReport([](const Report& r) {
            return !r.connected && r.detail == std::optional<std::string>("relay handshake timeout");
        }));
    }
}

TEST_F(CloudRelayMacTunnelTest, APeerCloseReportsItsReasonOrCode) {
    makeTunnel()->start();
    ASSERT_TRUE(waitConnected());
    relay_.closeTunnel(1008, "");
    ASSERT_TRUE(waitForReport([](const Report& r) { return !r.connected; }));
    EXPECT_EQ(reports().back().detail, std::optional<std::string>("ws close 1008"));
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(3s);
    ASSERT_TRUE(waitConnected());
    relay_.closeTunnel(4000, "device replaced");
    ASSERT_TRUE(waitForReport([](const Report& r) { return !r.connected; }));
    EXPECT_EQ(reports().back().detail, std::optional<std::string>("device replaced"));
}

TEST_F(CloudRelayMacTunnelTest, KeepsAliveWithHelloAndPingEveryFifteenSeconds) {
    makeTunnel()->start();
    ASSERT_TRUE(waitConnected());
    relay_.sendFrame(5, 0, 0);  // a second acknowledgement neither reports nor re-arms
    relay_.sendFrame(1, 1, 3);
    relay_.sendFrame(2, 1, 3, "mark");
    ASSERT_TRUE(relay_.waitForStreamBytes(3, 4));
    ASSERT_TRUE(clock_.waitForSleepers(2));  // keep-alive and idle deadline
    EXPECT_EQ(nextWait(), std::optional<Clock::Duration>(15s));
    clock_.advance(15s);
    ASSERT_TRUE(relay_.waitForFrames([](const auto& f) { return countFrames(4, 0)(f) == 2; }));
    // The keep-alive re-arms itself: the next one waits 15 s again.
    ASSERT_TRUE(clock_.waitForSleepers(2));
    EXPECT_EQ(nextWait(), std::optional<Clock::Duration>(15s));
    clock_.advance(15s);
    ASSERT_TRUE(relay_.waitForFrames([](const auto& f) { return countFrames(4, 0)(f) == 3; }));
    EXPECT_GE(relay_.pingsReceived(), 1u);
    std::size_t connectedReports = 0;
    for (const auto& r : reports()) connectedReports += r.connected;
    EXPECT_EQ(connectedReports, 1u);
}

TEST_F(CloudRelayMacTunnelTest, AFailingURLProviderIsReportedAndRetried) {
    providerError_ = "Sign in to Velto Cloud first.";
    makeTunnel()->start();
    ASSERT_TRUE(waitForReport([](const Report& r) {
        return !r.connected && r.detail == std::optional<std::string>("Sign in to Velto Cloud first.");
    }));
    ASSERT_TRUE(clock_.waitForSleepers(1));
    {
        std::lock_guard lock(mutex_);
        providerError_.reset();
    }
    clock_.advance(3s);
    ASSERT_TRUE(waitConnected());
    for (const auto& r : reports()) {
        if (r.detail) {
            EXPECT_EQ(r.detail->find("secret-token"), std::string::npos);
        }
    }
}

TEST_F(CloudRelayMacTunnelTest, StopOnATunnelThatNeverStartedStillReports) {
    auto tunnel = makeTunnel();
    tunnel->stop();
    ASSERT_TRUE(waitForReport([](const Report& r) { return !r.connected && !r.detail; }));
    const auto all = reports();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].connected);
    EXPECT_EQ(all[0].detail, std::nullopt);
}

}  // namespace
}  // namespace velto
