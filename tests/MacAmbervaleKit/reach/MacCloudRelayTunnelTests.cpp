#include "MacAmbervaleKit/reach/MacCloudRelayTunnel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

struct Report {
    bool connected;
    std::optional<std::string> detail;
    bool onMainActor;
};

// The adapter's wiring: the owner's provider and handler reach the tunnel,
// reports arrive on the main actor, and the tunnel's waits run on the clock
// it was given.
class MacCloudRelayTunnelTest : public ::testing::Test {
protected:
    MacCloudRelayTunnelTest() { actor_.start(); }
    ~MacCloudRelayTunnelTest() override {
        tunnel_.reset();
        actor_.stop();
    }

    void make() {
        tunnel_ = std::make_shared<MacCloudRelayTunnel>(actor_, clock_, "ws://127.0.0.1:1/unused",
                                                        MacCloudRelayTunnel::Ports{2222, 27821, 27822});
        tunnel_->setURLProvider([this]() -> std::string {
            std::lock_guard lock(mutex_);
            ++providerCalls_;
            throw std::runtime_error("Sign in to Velto Cloud first.");
        });
        tunnel_->setOnStateChange([this](bool connected, std::optional<std::string> detail) {
            std::lock_guard lock(mutex_);
            reports_.push_back({connected, std::move(detail), actor_.isCurrent()});
            changed_.notify_all();
        });
    }

    bool waitForReports(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return reports_.size() >= count; });
    }

    int providerCalls() {
        std::lock_guard lock(mutex_);
        return providerCalls_;
    }

    MainActor actor_;
    ManualClock clock_;
    std::shared_ptr<MacCloudRelayTunnel> tunnel_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    int providerCalls_ = 0;
};

TEST_F(MacCloudRelayTunnelTest, AFailingProviderIsReportedOnTheMainActorAndRetriedOnTheClock) {
    make();
    tunnel_->start();
    ASSERT_TRUE(waitForReports(1));
    EXPECT_FALSE(reports_[0].connected);
    EXPECT_EQ(reports_[0].detail, std::optional<std::string>("Sign in to Velto Cloud first."));
    EXPECT_TRUE(reports_[0].onMainActor);
    EXPECT_FALSE(tunnel_->isConnected());

    // The retry waits on the given clock: 3 s with the production jitter of
    // up to a fifth either way.
    ASSERT_TRUE(clock_.waitForSleepers(1));
    ASSERT_TRUE(clock_.nextWakeTime());
    auto wait = *clock_.nextWakeTime() - clock_.now();
    EXPECT_GE(wait, 2400ms);
    EXPECT_LE(wait, 3600ms);
    EXPECT_EQ(providerCalls(), 1);
    clock_.advance(3600ms);
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(providerCalls(), 2);

    tunnel_->stop();
    ASSERT_TRUE(waitForReports(3));
    EXPECT_FALSE(reports_[2].connected);
    EXPECT_FALSE(reports_[2].detail);
    EXPECT_TRUE(reports_[2].onMainActor);
}

TEST_F(MacCloudRelayTunnelTest, StopWithoutStartReportsAndTheReportOutlivesTheAdapter) {
    make();
    tunnel_->stop();
    tunnel_.reset();  // the runtime drops its tunnel right after stop()
    ASSERT_TRUE(waitForReports(1));
    EXPECT_FALSE(reports_[0].connected);
    EXPECT_FALSE(reports_[0].detail);
    EXPECT_TRUE(reports_[0].onMainActor);
    EXPECT_EQ(providerCalls(), 0);
}

}  // namespace
}  // namespace velto
