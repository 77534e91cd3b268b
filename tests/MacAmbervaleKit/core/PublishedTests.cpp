#include "MacAmbervaleKit/core/Published.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/MainActor.hpp"

namespace velto {
namespace {

TEST(PublishedTests, ObserversReadTheNewValueWhenCalled) {
    Published<std::string> status("Stopped");
    std::vector<std::string> seenThroughValue;
    std::vector<std::string> seenAsArgument;
    auto token = status.subscribe([&](const std::string& now) {
        seenAsArgument.push_back(now);
        seenThroughValue.push_back(status.value());
    });
    status.set("Starting…");
    status.set("Starting…");
    status.set("Listening");
    EXPECT_EQ(seenAsArgument, (std::vector<std::string>{"Starting…", "Starting…", "Listening"}));
    EXPECT_EQ(seenThroughValue, seenAsArgument);
}

TEST(PublishedTests, EndedSubscriptionsAreNotCalledAgain) {
    Published<int> count(0);
    int first = 0, second = 0;
    auto a = count.subscribe([&](int) { ++first; });
    {
        auto b = count.subscribe([&](int) { ++second; });
        count.set(1);
    }
    count.set(2);
    a.cancel();
    count.set(3);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(count.observerCount(), 0u);
}

// An observer that corrects the value it was handed: the later observer must
// see only the corrected value, never the stale one after it.
TEST(PublishedTests, SetFromInsideAnObserverNeverDeliversAStaleValueLater) {
    Published<int> port(2222);
    std::vector<int> fixer, watcher;
    auto a = port.subscribe([&](int value) {
        fixer.push_back(value);
        if (value == 0) port.set(2222);
    });
    auto b = port.subscribe([&](int value) { watcher.push_back(value); });
    port.set(0);
    EXPECT_EQ(fixer, (std::vector<int>{0, 2222}));
    EXPECT_EQ(watcher, std::vector<int>{2222});
    EXPECT_EQ(port.value(), 2222);
}

TEST(PublishedTests, ObserverMayEndAnotherSubscriptionWhileBeingNotified) {
    Published<int> value(0);
    std::optional<Subscription> later;
    int laterCalls = 0;
    auto first = value.subscribe([&](int) { later.reset(); });
    later.emplace(value.subscribe([&](int) { ++laterCalls; }));
    value.set(1);
    value.set(2);
    EXPECT_EQ(laterCalls, 0);
}

TEST(PublishedTests, SubscriptionMayOutliveTheValue) {
    auto value = std::make_unique<Published<int>>(1);
    Subscription token = value->subscribe([](int) {});
    value.reset();
    token.cancel();
    EXPECT_FALSE(token.isActive());
}

// The shape the runtime uses: state set on the main actor, observed by
// another thread that subscribed from outside.
TEST(PublishedTests, ObserversAreCalledOnTheMainActor) {
    MainActor actor;
    actor.start();
    Published<bool> running(false);
    std::vector<bool> onActor;
    auto token = running.subscribe([&](bool) { onActor.push_back(actor.isCurrent()); });
    actor.call([&] { running.set(true); });
    actor.call([&] { running.set(false); });
    EXPECT_EQ(onActor, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace velto
