#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/RuntimeTestFixture.hpp"

namespace velto::test {
namespace {

constexpr const char* kStaleDetail =
    "The X display answers, but this build can’t capture it. Check that DISPLAY and XAUTHORITY name the session "
    "you are logged into and that xhost admits this user, then Quit & Relaunch.";
constexpr const char* kNoDisplay = "The X display in DISPLAY cannot be opened: simulator and screen streams need it.";

const ScreenCaptureFailure kRefused{"com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3801, "The user declined TCCs"};

class AmbervaleRuntimePermissionsTests : public RuntimeTest {
protected:
    struct Screen {
        bool ok;
        bool stale;
        std::string detail;
        bool needRelaunch;
        bool operator==(const Screen&) const = default;
    };
    Screen screen() {
        return onActor([](AmbervaleRuntime& r) {
            return Screen{r.screenRecordingOK.value(), r.screenRecordingStale.value(), r.screenRecordingDetail.value(),
                          r.permissionsNeedRelaunch.value()};
        });
    }
    void refresh(bool force) {
        run([force](AmbervaleRuntime& r) { return r.refreshPermissions(force); });
    }
};

TEST_F(AmbervaleRuntimePermissionsTests, ProbesMapToThePublishedState) {
    struct Case {
        std::string name;
        bool preflight;
        std::optional<ScreenCaptureFailure> failure;
        bool accessibility;
        Screen expected;
    };
    const std::vector<Case> cases{
        {"working", true, std::nullopt, true, {true, false, "Capture working", false}},
        {"working_without_input", true, std::nullopt, false, {true, false, "Capture working", true}},
        {"refused", false, kRefused, true,
         {false, false, kNoDisplay, true}},
        {"refused_although_granted", true, kRefused, true, {false, true, kStaleDetail, true}},
        {"other_failure_without_display", false, ScreenCaptureFailure{"X11", 2, "Cannot open X display :9."}, true,
         {false, false, "Cannot open X display :9.", true}},
        // Any other failure while the display opens counts as working: the
        // stream retries on its own.
        {"other_failure_with_display", true, ScreenCaptureFailure{"X11", 3, "Cannot list the windows"}, true,
         {true, false, "Capture working", false}},
    };
    make();
    for (const Case& c : cases) {
        desktop->setPreflight(c.preflight);
        desktop->setContentFailure(c.failure);
        desktop->setTrusted(c.accessibility);
        refresh(true);
        EXPECT_EQ(screen(), c.expected) << c.name;
    }
    EXPECT_NE(log().find("permissions screen=false stale=true ax=true preflight=true detail=" +
                         std::string(kStaleDetail)),
              std::string::npos);
}

TEST_F(AmbervaleRuntimePermissionsTests, ARefusalIsReusedUntilAForcedRefresh) {
    desktop->setPreflight(false);
    desktop->setContentFailure(kRefused);
    make();
    refresh(false);
    EXPECT_EQ(desktop->contentRequests(), 1);
    refresh(false);
    refresh(false);
    EXPECT_EQ(desktop->contentRequests(), 1) << "an unforced refresh reuses the refusal";
    EXPECT_EQ(screen().detail, kNoDisplay);
    refresh(true);
    EXPECT_EQ(desktop->contentRequests(), 2);
}

TEST_F(AmbervaleRuntimePermissionsTests, AStaleGrantIsProbedAgainAtEveryRefresh) {
    desktop->setContentFailure(kRefused);
    make();
    refresh(false);
    refresh(false);
    refresh(false);
    EXPECT_EQ(desktop->contentRequests(), 3);
    EXPECT_TRUE(screen().stale);
    // Once capture works, the next unforced refresh finds out.
    desktop->setContentFailure(std::nullopt);
    refresh(false);
    EXPECT_EQ(screen(), (Screen{true, false, "Capture working", false}));
}

TEST_F(AmbervaleRuntimePermissionsTests, CaptureReportsFromTheEngine) {
    make();
    refresh(true);  // ok
    // From the capture engine's thread: the report hops to the actor.
    std::thread([&] { agent->onCapture(false, "stream stopped"); }).join();
    ASSERT_TRUE(awaitValue(runtime->screenRecordingDetail, [](const std::string& d) { return d != "Capture working"; }));
    EXPECT_EQ(screen(), (Screen{true, false, "Capture glitch (the X display still answers). Stream will retry.", false}));

    desktop->setPreflight(false);
    onActor([](AmbervaleRuntime& r) { return r.applyCapturePermissionChange(false, ""), 0; });
    EXPECT_EQ(screen(), (Screen{false, false, kNoDisplay, true}));
    EXPECT_TRUE(std::holds_alternative<ScreenProbeDenied>(*runtime->lastScreenProbe()));

    desktop->setPreflight(true);
    onActor([](AmbervaleRuntime& r) { return r.applyCapturePermissionChange(false, ""), 0; });
    EXPECT_EQ(screen(), (Screen{false, true,
                                "The X display answers, but capture of it is refused — check XAUTHORITY and xhost, "
                                "then Quit & Relaunch.",
                                true}));
    onActor([](AmbervaleRuntime& r) { return r.applyCapturePermissionChange(false, "display gone"), 0; });
    EXPECT_EQ(screen().detail, "display gone");
}

TEST_F(AmbervaleRuntimePermissionsTests, InputInjectionIsRequestedOncePerRun) {
    desktop->setTrusted(false);
    make();
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.accessibilityOK.value(); }));
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    run([](AmbervaleRuntime& r) { return r.stopAccepting(); });
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    EXPECT_EQ(desktop->accessibilityRequests(), 1);
    desktop->setTrusted(true);
    onActor([](AmbervaleRuntime& r) { return r.promptAccessibilityIfNeeded(), 0; });
    EXPECT_TRUE(onActor([](AmbervaleRuntime& r) { return r.accessibilityOK.value(); }));
    EXPECT_EQ(desktop->accessibilityRequests(), 1);
}

TEST_F(AmbervaleRuntimePermissionsTests, LoginItemStatesAreShownAsTheDetailTable) {
    struct Case {
        LoginItemStatus status;
        bool on;
        std::string detail;
        bool attention;
    };
    const std::vector<Case> cases{
        {LoginItemStatus::notRegistered, false, "Off.", false},
        {LoginItemStatus::enabled, true, "Enabled — Ambervale opens when you log in.", false},
        {LoginItemStatus::requiresApproval, false,
         "The autostart entry in ~/.config/autostart is turned off (Hidden or X-GNOME-Autostart-enabled=false): turn "
         "Open at Login off and on, or enable it in your desktop’s startup applications.",
         true},
        {LoginItemStatus::notFound, false,
         "The autostart entry starts a program that is gone — turn Open at Login off and on to point it at this copy.",
         true},
        {LoginItemStatus::unknown, false, "The autostart entry in ~/.config/autostart cannot be read.", true},
    };
    make();
    for (const Case& c : cases) {
        loginItem->setStatus(c.status);
        onActor([&](AmbervaleRuntime& r) {
            r.refreshLoginItemStatus();
            EXPECT_EQ(r.openAtLogin.value(), c.on) << c.detail;
            EXPECT_EQ(r.openAtLoginDetail.value(), c.detail);
            EXPECT_EQ(r.openAtLoginNeedsAttention.value(), c.attention) << c.detail;
        });
    }
}

TEST_F(AmbervaleRuntimePermissionsTests, OpenAtLoginRegistersUnregistersAndReportsFailures) {
    make();
    onActor([](AmbervaleRuntime& r) { return r.setOpenAtLogin(false), 0; });
    EXPECT_EQ(loginItem->unregistrations(), 0) << "nothing registered, nothing to undo";
    EXPECT_NE(log().find("openAtLogin=false"), std::string::npos);

    onActor([](AmbervaleRuntime& r) { return r.setOpenAtLogin(true), 0; });
    EXPECT_TRUE(onActor([](AmbervaleRuntime& r) { return r.openAtLogin.value(); }));
    onActor([](AmbervaleRuntime& r) { return r.setOpenAtLogin(false), 0; });
    EXPECT_EQ(loginItem->unregistrations(), 1);
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.openAtLogin.value(); }));

    loginItem->setFailure("read-only folder");
    onActor([](AmbervaleRuntime& r) { return r.setOpenAtLogin(true), 0; });
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.lastError.value(); }), "Open at Login: read-only folder");
    EXPECT_NE(log().find("openAtLogin failed: read-only folder"), std::string::npos);
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.openAtLoginDetail.value(); }), "Off.");
}

TEST_F(AmbervaleRuntimePermissionsTests, StartAtLaunchIsStoredForTheNextLaunch) {
    make();
    onActor([](AmbervaleRuntime& r) { return r.setAutoStartAccepting(true), 0; });
    EXPECT_EQ(defaults->boolean("autoStartAccepting"), true);
    EXPECT_NE(log().find("autoStartAccepting=true"), std::string::npos);
    actor.call([&] { runtime.reset(); });
    make();
    EXPECT_TRUE(onActor([](AmbervaleRuntime& r) { return r.autoStartAccepting.value(); }));
}

}  // namespace
}  // namespace velto::test
