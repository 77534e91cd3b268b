#include "platform/X11DesktopPermissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/VirtualDisplay.hpp"

namespace velto {
namespace {

using test::VirtualDisplay;

TEST(X11DesktopPermissionsTests, ARunningDisplayAllowsCaptureAndInput) {
    VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    X11DesktopPermissions permissions(display.name());
    EXPECT_TRUE(permissions.screenCapturePreflight());
    EXPECT_EQ(permissions.shareableContent(), std::nullopt);
    EXPECT_TRUE(permissions.accessibilityTrusted());
    EXPECT_TRUE(permissions.requestAccessibility());
}

TEST(X11DesktopPermissionsTests, ADisplayWithoutXTestRefusesInput) {
    VirtualDisplay display({"-extension", "XTEST"});
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    X11DesktopPermissions permissions(display.name());
    EXPECT_TRUE(permissions.screenCapturePreflight());
    EXPECT_FALSE(permissions.accessibilityTrusted());
    EXPECT_FALSE(permissions.requestAccessibility());
}

TEST(X11DesktopPermissionsTests, NoDisplayMeansNoCaptureAndNoInput) {
    struct Case {
        std::string display;
        std::string description;
    };
    // Display 999 has no server: its socket does not exist.
    for (const Case& c : {Case{"", "No X display is set (DISPLAY is empty)."},
                          Case{":999", "Cannot open X display :999."}}) {
        X11DesktopPermissions permissions(c.display);
        EXPECT_FALSE(permissions.screenCapturePreflight()) << c.display;
        const auto failure = permissions.shareableContent();
        ASSERT_TRUE(failure.has_value()) << c.display;
        EXPECT_EQ(failure->domain, "X11");
        EXPECT_EQ(failure->description, c.description);
        EXPECT_FALSE(permissions.accessibilityTrusted()) << c.display;
    }
}

TEST(X11DesktopPermissionsTests, TheServerGoingAwayIsSeenAtTheNextCheck) {
    std::string name;
    {
        VirtualDisplay display;
        if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
        name = display.name();
        EXPECT_TRUE(X11DesktopPermissions(name).screenCapturePreflight());
    }
    X11DesktopPermissions permissions(name);
    EXPECT_FALSE(permissions.screenCapturePreflight());
    EXPECT_TRUE(permissions.shareableContent().has_value());
}

}  // namespace
}  // namespace velto
