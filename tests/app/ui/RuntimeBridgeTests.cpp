#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UITestFixture.hpp"
#include "app/ui/ConnectionTab.hpp"

namespace velto::test {
namespace {

class RuntimeBridgeTests : public UITest {};

TEST_F(RuntimeBridgeTests, TheFirstSnapshotHoldsTheRuntimesValues) {
    start();
    const std::string pin = actor.call([&] { return runtime->pairingPIN.value(); });
    EXPECT_EQ(bridge->snapshot().pairingPIN, pin);
    EXPECT_EQ(bridge->snapshot().statusText, "Stopped");
    EXPECT_EQ(bridge->snapshot().sequence, 1u);
}

// At the moment of a change at most one older snapshot can be on its way to
// the GUI; the one after it carries the change.
TEST_F(RuntimeBridgeTests, EachShownValueSetOnTheActorAppearsWithinOneDelivery) {
    start();
    struct Case {
        const char* name;
        std::function<void(AmbervaleRuntime&)> set;
        std::function<bool(const RuntimeSnapshot&)> shows;
    };
    const std::vector<Case> cases{
        {"isRunning", [](auto& r) { r.isRunning.set(true); }, [](const auto& s) { return s.isRunning; }},
        {"statusText", [](auto& r) { r.statusText.set("Probe"); }, [](const auto& s) { return s.statusText == "Probe"; }},
        {"pairingPIN", [](auto& r) { r.pairingPIN.set("4711"); }, [](const auto& s) { return s.pairingPIN == "4711"; }},
        {"useFixedPIN", [](auto& r) { r.useFixedPIN.set(true); }, [](const auto& s) { return s.useFixedPIN; }},
        {"projectsRootPath", [](auto& r) { r.projectsRootPath.set("/srv/p"); },
         [](const auto& s) { return s.projectsRootPath == "/srv/p"; }},
        {"lastError", [](auto& r) { r.lastError.set("boom"); }, [](const auto& s) { return s.lastError == "boom"; }},
        {"directAddresses",
         [](auto& r) {
             r.directAddresses.set({{AmbervalePathKind::tailscale, "100.64.0.9", "tailscale0", 1, 2, 3, ""}});
         },
         [](const auto& s) { return s.preferredDirectAddress && s.preferredDirectAddress->host == "100.64.0.9"; }},
        {"cloudSignedIn", [](auto& r) { r.cloudSignedIn.set(true); }, [](const auto& s) { return s.cloudSignedIn; }},
        {"cloudEmail", [](auto& r) { r.cloudEmail.set("a@b.c"); }, [](const auto& s) { return s.cloudEmail == "a@b.c"; }},
        {"cloudRelayConnected", [](auto& r) { r.cloudRelayConnected.set(true); },
         [](const auto& s) { return s.cloudRelayConnected; }},
        {"cloudRelayEnabled", [](auto& r) { r.cloudRelayEnabled.set(false); },
         [](const auto& s) { return !s.cloudRelayEnabled; }},
        {"openAtLogin", [](auto& r) { r.openAtLogin.set(true); }, [](const auto& s) { return s.openAtLogin; }},
        {"autoStartAccepting", [](auto& r) { r.autoStartAccepting.set(true); },
         [](const auto& s) { return s.autoStartAccepting; }},
        {"clients", [](auto& r) { r.clients().join("ssh", "laptop"); },
         [](const auto& s) { return s.connectionCount == 1 && s.userCount == 1; }},
        {"portConflictPrompt", [](auto& r) { r.portConflictPrompt.set(PortConflictPrompt{"p1", {}}); },
         [](const auto& s) { return s.portConflictPrompt.has_value(); }},
        {"updatePrompt", [](auto& r) { r.updatePrompt.set(AmbervaleUpdatePrompt{"2.0", "412", "n", "https://x"}); },
         [](const auto& s) { return s.updatePrompt.has_value(); }},
        {"updateProgress", [](auto& r) { r.updateProgress.set("Baixando"); },
         [](const auto& s) { return s.updateProgress == "Baixando"; }},
        {"updateError", [](auto& r) { r.updateError.set("failed"); },
         [](const auto& s) { return s.updateError == "failed"; }},
        {"proxyHelperPrompt", [](auto& r) { r.proxyHelperPrompt.set(ProxyHelperApprovalPrompt{"h1", true}); },
         [](const auto& s) { return s.proxyHelperPrompt.has_value(); }},
    };
    for (const auto& c : cases) {
        const auto before = bridge->deliveries();
        onActorDo(c.set);
        ASSERT_TRUE(waitForSnapshot(c.shows)) << c.name;
        EXPECT_LE(bridge->deliveries() - before, 2u) << c.name;
    }
}

TEST_F(RuntimeBridgeTests, ABurstOfPresenceChangesArrivesInFewDeliveries) {
    start();
    const auto before = bridge->deliveries();
    // 10,000 changes, each its own actor job, posted from another thread
    // while the GUI keeps taking snapshots: 200 joins, then a leave of the
    // oldest client and a join of a new one, turn about. The last 200
    // joined (4900 to 5099) stay.
    constexpr int kChanges = 10000;
    constexpr int kKept = 200;
    auto joined = std::make_shared<std::deque<std::string>>();  // ids, on the actor only
    std::thread burst([&, joined] {
        static const char* kinds[] = {"ssh", "agent", "media", "media"};
        int next = 0;
        for (int change = 0; change < kChanges; ++change) {
            const bool join = change < kKept || (change - kKept) % 2 == 1;
            if (join) {
                const int number = next++;
                actor.post([this, joined, number] {
                    joined->push_back(runtime->clients().join(kinds[number % 4], "client " + std::to_string(number)));
                });
            } else {
                actor.post([this, joined] {
                    runtime->clients().leave(joined->front());
                    joined->pop_front();
                });
            }
        }
    });
    const bool arrived = waitForSnapshot([](const RuntimeSnapshot& s) {
        return !s.clients.empty() && s.clients.front().label == "client 4900" && s.clients.back().label == "client 5099";
    });
    burst.join();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(bridge->snapshot().connectionCount, kKept);
    // 50 ssh, 50 agent and 100 media clients: media is the largest.
    EXPECT_EQ(bridge->snapshot().userCount, 100);
    EXPECT_LE(bridge->deliveries() - before, 100u);
}

TEST_F(RuntimeBridgeTests, AResultForAReceiverThatIsGoneIsDropped) {
    start();
    auto* receiver = new QObject;
    bool delivered = false;
    bridge->request<int>(receiver, [](AmbervaleRuntime&) { return 7; }, [&](int) { delivered = true; });
    delete receiver;
    // A second request to a live receiver comes back after the first would have.
    QObject live;
    int answer = 0;
    bridge->request<int>(&live, [](AmbervaleRuntime&) { return 8; }, [&](int value) { answer = value; });
    ASSERT_TRUE(waitFor([&] { return answer == 8; }));
    EXPECT_FALSE(delivered);
}

TEST_F(RuntimeBridgeTests, ActionsRunOnTheActorInTheOrderTheyWereAsked) {
    start();
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        bridge->perform([&order, i, this](AmbervaleRuntime&) {
            EXPECT_TRUE(actor.isCurrent());
            order.push_back(i);
        });
    }
    int done = 0;
    bridge->request<int>(bridge.get(), [](AmbervaleRuntime&) { return 1; }, [&](int v) { done = v; });
    ASSERT_TRUE(waitFor([&] { return done == 1; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace velto::test
