#include <gtest/gtest.h>

#include "MacAmbervaleKit/device/AmbervaleInputInjector.hpp"
#include "native/SimulatorIndigoHID.hpp"
#include "support/RecordingSimulatorHIDBackend.hpp"
#include "support/ClockDriver.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Outcome = AmbervaleInputInjector::Outcome;

struct InjectorFixture {
    explicit InjectorFixture(ISimulatorHIDBackend::Capabilities capabilities = {true, false, true, true})
        : backend(std::make_shared<RecordingSimulatorHIDBackend>(capabilities)), hid(backend, clock) {
        backend->setDevice("A", true);
    }

    test::Driven<Outcome> inject(AmbervaleTouchEvent event,
                                 AmbervaleInputGeometry geometry = AmbervaleInputGeometry::zero()) {
        return test::driveClock(clock, [&] { return AmbervaleInputInjector::inject(hid, event, "A", geometry); });
    }

    ManualClock clock;
    std::shared_ptr<RecordingSimulatorHIDBackend> backend;
    SimulatorIndigoHID hid;
};

AmbervaleTouchEvent event(std::string type, double x = 0.5, double y = 0.5) {
    AmbervaleTouchEvent e;
    e.type = std::move(type);
    e.x = x;
    e.y = y;
    return e;
}

TEST(AmbervaleInputInjector, EachEventTypeMakesItsHIDCall) {
    AmbervaleTouchEvent swipe = event("swipe", 0.1, 0.2);
    swipe.endX = 0.9;
    AmbervaleTouchEvent typed = event("typeText");
    typed.text = "a";
    AmbervaleTouchEvent keyFromText = event("key");
    keyFromText.text = "Escape";
    struct Case {
        AmbervaleTouchEvent event;
        std::string first;
        std::string last;
    };
    const Case cases[] = {
        {event("down", 0.2, 0.3), "A pointer 1 0.2 0.3 wait", "A pointer 1 0.2 0.3 wait"},
        {event("tap"), "A pointer 1 0.5 0.5 wait", "A pointer 2 0.5 0.5 wait"},
        {event("move"), "A pointer 1 0.5 0.5 wait", "A pointer 6 0.5 0.5 nowait"},
        {swipe, "A pointer 1 0.1 0.2 wait", "A pointer 2 0.9 0.2 wait"},
        {event("home"), "A button 0 down wait", "A button 0 up wait"},
        {event("lock"), "A button 1 down wait", "A button 1 up wait"},
        {typed, "A key 7 4 down wait", "A key 7 4 up wait"},
        {keyFromText, "A key 7 41 down wait", "A key 7 41 up wait"},
    };
    for (const auto& c : cases) {
        InjectorFixture f;
        const auto outcome = f.inject(c.event);
        EXPECT_EQ(outcome.result, (Outcome{true, "indigo-hid"})) << c.event.type;
        const Strings sent = f.backend->messages();
        ASSERT_FALSE(sent.empty()) << c.event.type;
        EXPECT_EQ(sent.front(), c.first) << c.event.type;
        EXPECT_EQ(sent.back(), c.last) << c.event.type;
    }
}

TEST(AmbervaleInputInjector, AppSwitcherPressesHomeTwice) {
    InjectorFixture f;
    const auto outcome = f.inject(event("appSwitcher"));
    EXPECT_TRUE(outcome.result.applied);
    EXPECT_EQ(outcome.sleeps, (std::vector<Clock::Duration>{50ms, 120ms, 50ms}));
    EXPECT_EQ(f.backend->messages().size(), 4u);
}

TEST(AmbervaleInputInjector, GivesTheRightPathWhenNothingIsSent) {
    InjectorFixture f;
    AmbervaleTouchEvent keyWithEmptyKey = event("key");
    keyWithEmptyKey.key = "";
    keyWithEmptyKey.text = "a";
    EXPECT_EQ(f.inject(event("typeText")).result, (Outcome{true, "indigo-hid"}));
    EXPECT_EQ(f.inject(event("key")).result, (Outcome{false, "indigo-hid"}));
    EXPECT_EQ(f.inject(keyWithEmptyKey).result, (Outcome{false, "indigo-hid"}));
    EXPECT_EQ(f.inject(event("scroll")).result, (Outcome{false, "unsupported"}));
    EXPECT_TRUE(f.backend->messages().empty());

    InjectorFixture none(ISimulatorHIDBackend::Capabilities{});
    EXPECT_EQ(none.inject(event("scroll")).result, (Outcome{false, "unsupported"}));
    EXPECT_EQ(none.inject(event("tap")).result, (Outcome{false, "hid-unavailable"}));
    EXPECT_EQ(AmbervaleInputInjector::inject(f.hid, event("tap"), "", AmbervaleInputGeometry::zero()),
              (Outcome{false, "hid-unavailable"}));
    EXPECT_FALSE(AmbervaleInputInjector::prepare(none.hid, "A"));
    EXPECT_TRUE(AmbervaleInputInjector::prepare(f.hid, "A"));
}

TEST(AmbervaleInputInjector, AFailedHIDCallIsReportedOnTheHIDPath) {
    InjectorFixture f;
    f.backend->setDevice("A", false);
    EXPECT_EQ(f.inject(event("tap")).result, (Outcome{false, "indigo-hid"}));
}

TEST(AmbervaleInputInjector, PointsGoThroughTheGeometry) {
    InjectorFixture f;
    f.inject(event("down", 0.4, 0.5), AmbervaleInputGeometry{390, 844, 1170, 2532, true});
    EXPECT_EQ(f.backend->messages(), Strings{"A pointer 1 0.4 0.478 wait"});
}

}  // namespace
}  // namespace velto
