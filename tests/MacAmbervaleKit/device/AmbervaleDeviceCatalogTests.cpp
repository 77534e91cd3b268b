// The device catalog on a manual clock, listing through a scripted lister:
// what a refresh keeps, when it tells of a change, how concurrent refreshes
// share one listing, and the loop's cadence.

#include "MacAmbervaleKit/device/AmbervaleDeviceCatalog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <variant>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Devices = AmbervaleDeviceCatalog::Devices;

const AmbervaleSimulatorInfo kCatalogPhone{"AA-01", "iPhone 15", "Shutdown", "iOS-17-2"};
const AmbervaleSimulatorInfo kCatalogPad{"AA-02", "iPad Air", "Shutdown", "iOS-17-2"};

AmbervaleSimulatorInfo with(AmbervaleSimulatorInfo device, std::string state) {
    device.state = std::move(state);
    return device;
}

// What the lister answers, one scripted answer per listing (a text is a
// failure with that message); the last answer repeats. A listing may take
// time on the manual clock, so a test can hold it in flight.
struct Script {
    std::deque<std::variant<Devices, std::string>> answers;
    Clock::Duration takes = Clock::Duration::zero();
    int listings = 0;
};

boost::asio::awaitable<Devices> answer(std::shared_ptr<Script> script, Clock& clock) {
    ++script->listings;
    auto next = script->answers.front();
    if (script->answers.size() > 1) script->answers.pop_front();
    co_await clock.sleep(script->takes);
    if (auto* failure = std::get_if<std::string>(&next)) throw Error("SimctlService", 72, *failure);
    co_return std::get<Devices>(next);
}

class AmbervaleDeviceCatalogTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        actor.start();
    }
    void TearDown() override {
        actor.call([&] { catalog.reset(); });
        actor.stop();
    }

    void make(std::vector<std::variant<Devices, std::string>> answers, Devices initial = {}) {
        actor.call([&] {
            script->answers.assign(answers.begin(), answers.end());
            script->listings = 0;
            script->takes = Clock::Duration::zero();
            auto lister = [script = script, &clock = clock] { return answer(script, clock); };
            catalog = std::make_shared<AmbervaleDeviceCatalog>(actor.executor(), clock, lister, std::move(initial));
            catalog->onChange = [&](const Devices& devices) { changes.push_back(devices); };
        });
    }
    Devices refresh() {
        return actor.run([&] { return catalog->refresh(); });
    }
    Devices refreshIfStale() {
        return actor.run([&] { return catalog->refreshIfStale(); });
    }
    // From now on a listing takes this long.
    void listingsTake(Clock::Duration duration) {
        actor.call([&] { script->takes = duration; });
    }
    int listings() {
        return actor.call([&] { return script->listings; });
    }
    template <class F>
    auto read(F f) {
        return actor.call([&] { return f(*catalog); });
    }

    test::TempDir logs;
    MainActor actor;
    ManualClock clock;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<AmbervaleDeviceCatalog> catalog;
    std::vector<Devices> changes;
};

TEST_F(AmbervaleDeviceCatalogTests, OnlyANonEmptyInitialListCountsAsRefreshed) {
    make({Devices{}});
    EXPECT_EQ(read([](auto& c) { return c.refreshedAt(); }), std::nullopt);
    make({Devices{}}, {kCatalogPhone});
    EXPECT_EQ(read([](auto& c) { return c.refreshedAt(); }), clock.date());
    EXPECT_EQ(read([](auto& c) { return c.devices(); }), Devices{kCatalogPhone});
    EXPECT_EQ(listings(), 0);
}

TEST_F(AmbervaleDeviceCatalogTests, TellsOfAChangeOnlyWhenTheUDIDsTheirOrderOrTheirStatesDiffer) {
    const struct {
        const char* what;
        Devices next;
        bool tells;
    } cases[] = {
        {"the same list", {kCatalogPhone, kCatalogPad}, false},
        {"a new name and runtime", {{"AA-01", "Renamed", "Shutdown", "iOS-18-0"}, kCatalogPad}, false},
        {"another order", {kCatalogPad, kCatalogPhone}, true},
        {"another state", {with(kCatalogPhone, "Booted"), kCatalogPad}, true},
        {"a device fewer", {kCatalogPhone}, true},
    };
    for (const auto& c : cases) {
        make({c.next}, {kCatalogPhone, kCatalogPad});
        changes.clear();
        EXPECT_EQ(refresh(), c.next) << c.what;
        EXPECT_EQ(read([](auto& catalog) { return catalog.devices(); }), c.next) << c.what;
        EXPECT_EQ(changes, c.tells ? std::vector<Devices>{c.next} : std::vector<Devices>{}) << c.what;
    }
}

TEST_F(AmbervaleDeviceCatalogTests, AFailedRefreshKeepsTheLastListUntilOneSucceeds) {
    make({Devices{kCatalogPhone}, std::string("tool went away"), Devices{kCatalogPad}});
    refresh();
    const auto refreshedAt = read([](auto& c) { return c.refreshedAt(); });
    clock.advance(5s);
    EXPECT_EQ(refresh(), Devices{kCatalogPhone});
    EXPECT_EQ(read([](auto& c) { return c.lastError(); }), "tool went away");
    EXPECT_EQ(read([](auto& c) { return c.refreshedAt(); }), refreshedAt);
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_EQ(refresh(), Devices{kCatalogPad});
    EXPECT_EQ(read([](auto& c) { return c.lastError(); }), std::nullopt);
    EXPECT_EQ(read([](auto& c) { return c.refreshedAt(); }), clock.date());
}

TEST_F(AmbervaleDeviceCatalogTests, ARepeatedFailureIsLoggedOnceUntilARefreshSucceedsOrTheFailureChanges) {
    make({std::string("no tool"), std::string("no tool"), std::string("no tool"), std::string("tool crashed"),
          Devices{kCatalogPhone}, std::string("no tool")});
    for (int i = 0; i < 6; ++i) refresh();
    AmbervaleFileLogger::logLineSync("flush", "test");
    const std::string log = test::readFile(AmbervaleFileLogger::logFileURL());
    auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[input] device catalog refresh failed: no tool"), 2u) << log;
    EXPECT_EQ(count("[input] device catalog refresh failed: tool crashed"), 1u) << log;
}

TEST_F(AmbervaleDeviceCatalogTests, ARefreshAskedDuringAnotherWaitsForItsListInsteadOfAnsweringTheOldOne) {
    for (bool fails : {false, true}) {
        make({Devices{kCatalogPhone}, fails ? std::variant<Devices, std::string>(std::string("no tool"))
                                     : Devices{with(kCatalogPhone, "Booted")}});
        refresh();
        clock.advance(1s);  // so that refreshIfStale must list too
        listingsTake(1s);
        auto first = actor.submit([&] { return catalog->refresh(); });
        ASSERT_TRUE(clock.waitForSleepers(1));
        auto second = actor.submit([&] { return catalog->refresh(); });
        auto third = actor.submit([&] { return catalog->refreshIfStale(); });
        actor.call([] {});  // both have reached their wait
        EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
        EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
        clock.advance(1s);
        const Devices expected = fails ? Devices{kCatalogPhone} : Devices{with(kCatalogPhone, "Booted")};
        EXPECT_EQ(first.get(), expected);
        EXPECT_EQ(second.get(), expected);
        EXPECT_EQ(third.get(), expected);
        EXPECT_EQ(listings(), 2) << "one listing served all three";
    }
}

TEST_F(AmbervaleDeviceCatalogTests, RefreshIfStaleListsAgainOnlyOnceTheListIsASecondOld) {
    make({Devices{kCatalogPhone}, Devices{kCatalogPad}});
    EXPECT_EQ(refreshIfStale(), Devices{kCatalogPhone}) << "a catalog never refreshed is stale";
    clock.advance(999ms);
    EXPECT_EQ(refreshIfStale(), Devices{kCatalogPhone});
    EXPECT_EQ(listings(), 1);
    clock.advance(1ms);
    EXPECT_EQ(refreshIfStale(), Devices{kCatalogPad});
    EXPECT_EQ(listings(), 2);
}

TEST_F(AmbervaleDeviceCatalogTests, TheLoopRefreshesAtOnceThenEveryIntervalButNeverWithinASecond) {
    const struct {
        Clock::Duration interval;
        Clock::Duration pause;
    } cases[] = {{200ms, 1s}, {10s, 10s}};
    for (const auto& c : cases) {
        make({Devices{kCatalogPhone}});
        actor.call([&] { catalog->start(c.interval); });
        ASSERT_TRUE(clock.waitForSleepers(1));
        EXPECT_EQ(listings(), 1);
        clock.advance(c.pause - 1ms);
        EXPECT_EQ(listings(), 1);
        clock.advance(1ms);
        EXPECT_EQ(listings(), 2);
        clock.advance(c.pause);
        EXPECT_EQ(listings(), 3);
        actor.call([&] { catalog->stop(); });
    }
}

TEST_F(AmbervaleDeviceCatalogTests, StartingTwiceLeavesOneLoopAndStopEndsIt) {
    make({Devices{kCatalogPhone}});
    actor.call([&] { catalog->start(10s); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    actor.call([&] { catalog->start(10s); });
    // The first loop's sleep ended with the second start; the new loop
    // sleeps once its own first refresh is done.
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(listings(), 2) << "each start refreshes at once";
    clock.advance(10s);
    EXPECT_EQ(listings(), 3);
    EXPECT_TRUE(read([](auto& c) { return c.isLooping(); }));
    actor.call([&] { catalog->stop(); });
    clock.advance(1h);
    EXPECT_EQ(listings(), 3);
    EXPECT_FALSE(read([](auto& c) { return c.isLooping(); }));
}

TEST_F(AmbervaleDeviceCatalogTests, LooksDevicesUpByTheirTrimmedLowerCasedUDID) {
    const AmbervaleSimulatorInfo lower{"8a1f2c7e-0b9d", "iPhone 15", "booted", "iOS-17-2"};
    make({Devices{}}, {kCatalogPad, lower, with(kCatalogPhone, "Booted")});
    EXPECT_EQ(read([](auto& c) { return c.device(" 8A1F2C7E-0B9D\n"); }), lower);
    EXPECT_EQ(read([](auto& c) { return c.device("  \n"); }), std::nullopt);
    EXPECT_EQ(read([](auto& c) { return c.device("AA-03"); }), std::nullopt);
    EXPECT_EQ(read([](auto& c) { return c.bootedDevices(); }), (Devices{lower, with(kCatalogPhone, "Booted")}));
}

}  // namespace
}  // namespace velto
