#include "MacAmbervaleKit/media/NoCaptureStreamEngine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/Error.hpp"
#include "support/LogCapture.hpp"

namespace velto {
namespace {

AmbervaleStreamTarget target(std::string kind, std::optional<std::int64_t> window = std::nullopt,
                             std::optional<std::int64_t> display = std::nullopt) {
    AmbervaleStreamTarget made;
    made.kind = std::move(kind);
    made.windowID = window;
    made.displayID = display;
    return made;
}

// Refused targets change nothing; accepted ones are kept with the kind in
// lower case and logged as a capturing engine logs them.
TEST(NoCaptureStreamEngineTests, TargetsAreKeptLoggedOrRefusedAsACapturingEngineDoes) {
    struct Case {
        std::string name;
        AmbervaleStreamTarget asked;
        std::optional<std::string> refusal;  // "<domain> <code>: <message>"
        std::string kept;                    // the kind, window and display kept afterwards
        std::optional<std::string> logged;
    };
    const std::vector<Case> cases{
        {"a window", target("Window", 42), std::nullopt, "window 42 -",
         "mac.stream.setTarget kind=window window=42 display=-"},
        {"a display", target("display", std::nullopt, 3), std::nullopt, "display - 3",
         "mac.stream.setTarget kind=display window=- display=3"},
        {"a display without an id", target("display", 9, -1), std::nullopt, "display - -",
         "mac.stream.setTarget kind=display window=- display=-"},
        {"a window without an id", target("window"), "Media 1: windowID required for window stream", "window 7 -",
         std::nullopt},
        {"window 0", target("window", 0), "Media 1: windowID required for window stream", "window 7 -", std::nullopt},
        {"a window beyond 32 bits", target("window", 4294967296), "Media 1: windowID required for window stream",
         "window 7 -", std::nullopt},
        {"an unknown kind", target("Hologram", 5), "Media 2: Unknown stream kind Hologram", "window 7 -", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        NoCaptureStreamEngine engine;
        engine.setTarget(AmbervaleStreamTarget::window(7));
        std::optional<std::string> refusal;
        try {
            engine.setTarget(c.asked);
        } catch (const Error& error) {
            refusal = error.domain() + " " + std::to_string(error.code()) + ": " + error.message();
        }
        EXPECT_EQ(refusal, c.refusal);
        const auto kept = engine.currentTarget();
        auto number = [](const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "-"; };
        EXPECT_EQ(kept.kind + " " + number(kept.windowID) + " " + number(kept.displayID), c.kept);
        if (c.logged) {
            EXPECT_TRUE(log.contains(*c.logged));
        }
    }
}

TEST(NoCaptureStreamEngineTests, ASimulatorTargetFallsBackOnThePreferredDeviceAndEndsTheShare) {
    NoCaptureStreamEngine engine;
    engine.focusDevice("iPhone 15", "U-1");
    engine.setTarget(AmbervaleStreamTarget::display(2));
    engine.setTarget(AmbervaleStreamTarget::simulator(std::nullopt));
    EXPECT_EQ(engine.currentTarget(), AmbervaleStreamTarget::simulator("U-1", "iPhone 15"));
    engine.focusDevice("iPad", "U-2");
    EXPECT_EQ(engine.currentTarget(), AmbervaleStreamTarget::simulator("U-2", "iPad")) << "no share holds the engine";
}

TEST(NoCaptureStreamEngineTests, InputIsLoggedAndDropped) {
    test::LogCapture log;
    NoCaptureStreamEngine engine;
    AmbervaleTouchEvent event;
    event.type = "typeText";
    event.text = "secret words";
    engine.handleTouchEvent(event);
    const std::string text = log.text();
    EXPECT_NE(text.find("automation input typeText dropped: no capture engine"), std::string::npos);
    EXPECT_EQ(text.find("secret words"), std::string::npos) << "typed text is not logged";
}

}  // namespace
}  // namespace velto
