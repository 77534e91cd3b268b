#include <gtest/gtest.h>

#include <memory>

#include "MacAmbervaleKit/media/DesktopAppleScriptRunner.hpp"
#include "MacAmbervaleKit/media/SimulatorMenuScripts.hpp"
#include "support/FakeDesktopSession.hpp"
#include "support/DesktopRecords.hpp"

namespace velto {
namespace {

namespace Scripts = SimulatorMenuScripts;

TEST(SimulatorMenuScripts, DeviceMenuScriptIsExactAndEscapesTheItem) {
    EXPECT_EQ(Scripts::deviceMenu("Home"),
              "tell application \"System Events\"\n"
              "  if not (exists process \"Simulator\") then return\n"
              "  tell process \"Simulator\"\n"
              "    set frontmost to true\n"
              "    click menu item \"Home\" of menu \"Device\" of menu bar 1\n"
              "  end tell\n"
              "end tell");
    EXPECT_NE(Scripts::deviceMenu("a\\\"b").find("click menu item \"a\\\\\\\"b\" of"), std::string::npos);
}

TEST(SimulatorMenuScripts, KeyboardScriptIsExact) {
    EXPECT_EQ(Scripts::keyboard(),
              "tell application \"System Events\"\n"
              "  if not (exists process \"Simulator\") then return\n"
              "  tell process \"Simulator\"\n"
              "    set frontmost to true\n"
              "    click menu item \"Toggle Software Keyboard\" of menu 1 of menu item \"Keyboard\" of menu 1 of menu "
              "bar item \"I/O\" of menu bar 1\n"
              "  end tell\n"
              "end tell");
}

TEST(SimulatorMenuScripts, RotateScriptIsExact) {
    EXPECT_EQ(Scripts::rotate(124, "Rotate Right"),
              "tell application \"System Events\"\n"
              "  if not (exists process \"Simulator\") then return\n"
              "  tell process \"Simulator\"\n"
              "    set frontmost to true\n"
              "    try\n"
              "      key code 124 using {command down}\n"
              "      return\n"
              "    end try\n"
              "    try\n"
              "      click menu item \"Rotate Right\" of menu \"Device\" of menu bar 1\n"
              "      return\n"
              "    end try\n"
              "    try\n"
              "      click menu item \"Rotate Right\" of menu \"Hardware\" of menu bar 1\n"
              "    end try\n"
              "  end tell\n"
              "end tell");
}

TEST(SimulatorMenuScripts, OrientationScriptIsExact) {
    EXPECT_EQ(Scripts::orientation("Landscape Left"),
              "tell application \"System Events\"\n"
              "  if not (exists process \"Simulator\") then return\n"
              "  tell process \"Simulator\"\n"
              "    set frontmost to true\n"
              "    try\n"
              "      click menu item \"Landscape Left\" of menu 1 of menu item \"Orientation\" of menu \"Device\" of "
              "menu bar 1\n"
              "      return\n"
              "    end try\n"
              "    try\n"
              "      click menu item \"Landscape Left\" of menu 1 of menu item \"Orientation\" of menu \"Hardware\" of "
              "menu bar 1\n"
              "    end try\n"
              "  end tell\n"
              "end tell");
}

TEST(SimulatorMenuScripts, RaiseScriptIsExactAndEscapesTheName) {
    EXPECT_EQ(Scripts::raise("iPhone \"15\" \\ Pro"),
              "tell application \"System Events\"\n"
              "  if not (exists process \"Simulator\") then return false\n"
              "  tell process \"Simulator\"\n"
              "    set matched to false\n"
              "    repeat with w in (every window)\n"
              "      try\n"
              "        set t to name of w as text\n"
              "        if t contains \"iPhone \\\"15\\\" \\\\ Pro\" then\n"
              "          perform action \"AXRaise\" of w\n"
              "          try\n"
              "            set value of attribute \"AXMain\" of w to true\n"
              "          end try\n"
              "          set matched to true\n"
              "          exit repeat\n"
              "        end if\n"
              "      end try\n"
              "    end repeat\n"
              "    return matched\n"
              "  end tell\n"
              "end tell");
}

TEST(SimulatorMenuScripts, OnlyARaiseScriptGivesItsName) {
    EXPECT_EQ(Scripts::raisedName(Scripts::raise("iPhone \"15\" \\ Pro")), "iPhone \"15\" \\ Pro");
    EXPECT_EQ(Scripts::raisedName(Scripts::raise("")), "");
    EXPECT_EQ(Scripts::raisedName(Scripts::deviceMenu("Home")), std::nullopt);
    EXPECT_EQ(Scripts::raisedName(Scripts::raise("iPhone") + "\ndo shell script \"x\""), std::nullopt);
}

class DesktopAppleScriptRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto tablet = test::window(0x300, "iPad Air \xE2\x80\x94 iOS 17.2", "Simulator", "Simulator");
        auto phone = test::window(0x400, "iPhone 15 \xE2\x80\x94 iOS 17.2", "Simulator", "Simulator");
        auto lookalike = test::window(0x500, "iPhone 15 notes", "editor", "Editor");
        desktop_->windowList = {lookalike, tablet, phone};
    }

    std::shared_ptr<FakeDesktopSession> desktop_ = std::make_shared<FakeDesktopSession>();
    DesktopAppleScriptRunner runner_{desktop_};
};

TEST_F(DesktopAppleScriptRunnerTest, RaiseActivatesTheSimulatorWindowWhoseTitleHoldsTheName) {
    const AppleScriptOutcome outcome = runner_.run(Scripts::raise("iPhone 15"));
    EXPECT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.booleanValue, true);
    EXPECT_EQ(desktop_->activated, (std::vector<std::uint64_t>{0x400}));
}

TEST_F(DesktopAppleScriptRunnerTest, RaiseWithoutAMatchAnswersFalse) {
    const AppleScriptOutcome outcome = runner_.run(Scripts::raise("iphone 15"));
    EXPECT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.booleanValue, false);
    EXPECT_TRUE(desktop_->activated.empty());
}

TEST_F(DesktopAppleScriptRunnerTest, EveryOtherScriptIsUnavailable) {
    for (const std::string& script : {Scripts::deviceMenu("Home"), Scripts::keyboard(),
                                      Scripts::rotate(123, "Rotate Left"), Scripts::orientation("Portrait"),
                                      std::string("display dialog \"hi\"")}) {
        const AppleScriptOutcome outcome = runner_.run(script);
        EXPECT_FALSE(outcome.ran) << script;
        EXPECT_EQ(outcome.errorMessage, "AppleScript unavailable") << script;
    }
    EXPECT_TRUE(desktop_->activated.empty());
}

}  // namespace
}  // namespace velto
