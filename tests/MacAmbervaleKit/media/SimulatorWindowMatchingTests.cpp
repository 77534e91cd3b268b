#include <gtest/gtest.h>

#include "MacAmbervaleKit/media/SimulatorWindowMatching.hpp"

namespace velto {
namespace {

namespace Matching = SimulatorWindowMatching;

ShareableWindow window(std::uint32_t id, std::string title, double width, double height) {
    ShareableWindow result;
    result.windowID = id;
    result.title = std::move(title);
    result.applicationName = "Simulator";
    result.onScreen = true;
    result.width = width;
    result.height = height;
    return result;
}

AmbervaleSimulatorInfo device(std::string udid, std::string name, std::string state = "Booted") {
    return {std::move(udid), std::move(name), std::move(state), "iOS 17.2"};
}

TEST(SimulatorWindowMatching, ScoresTitlesAgainstDeviceNames) {
    struct Case {
        std::string name;
        ShareableWindow window;
        std::optional<int> score;
    };
    const std::vector<Case> cases = {
        {"iPhone 15", window(1, "iPhone 15 Pro", 400, 800), 95},
        {"iPhone 15", window(2, "iPhone 15", 400, 800), 115},
        // A portrait window looks like a phone, so a tablet's name never takes it.
        {"iPad Air", window(3, "Air", 400, 800), std::nullopt},
        {"iPad Air", window(4, "Air", 800, 600), 75},
        {"iPhone 15", window(5, "iPad Pro", 800, 600), std::nullopt},
        {"iPhone 15", window(6, "Watch", 400, 800), std::nullopt},
        {"", window(7, "iPhone 15", 400, 800), std::nullopt},
        {"iPhone 15 Pro", window(8, "iPhone 15 Pro \xE2\x80\x94 iOS 17.2", 400, 800), 95},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Matching::scoreSimulatorWindow(c.name, c.window), c.score) << c.name << " / " << c.window.title;
    }
}

TEST(SimulatorWindowMatching, TheBestScoreWinsOverListOrder) {
    const auto chosen = Matching::bestNamedSimulatorWindow(
        "iPhone 15", {window(1, "iPhone 15 Pro", 400, 800), window(2, "iPhone 15", 400, 800)});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->windowID, 2u);
}

TEST(SimulatorWindowMatching, WithoutAPreferredDeviceADeviceLikeWindowIsChosen) {
    const auto chosen =
        Matching::defaultSimulatorWindow({window(1, "Simulator", 900, 600), window(2, "iPad Air", 900, 700)});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->windowID, 2u);
    const auto titled = Matching::defaultSimulatorWindow({window(1, "", 900, 600), window(2, "Tools", 300, 250)});
    EXPECT_EQ(titled->windowID, 2u);
    const auto largest = Matching::defaultSimulatorWindow({window(1, "", 300, 250), window(2, "", 900, 600)});
    EXPECT_EQ(largest->windowID, 2u);
}

TEST(SimulatorWindowMatching, NarrowWindowsAndOtherAppsAreNoCandidates) {
    ShareableWindow other = window(3, "iPhone 15", 400, 800);
    other.applicationName = "XLogo";
    ShareableWindow byBundle = window(4, "iPhone 15", 400, 800);
    byBundle.applicationName = "Whatever";
    byBundle.bundleID = "com.apple.iphonesimulator";
    const auto candidates =
        Matching::simulatorCandidates({window(1, "iPhone 15", 180, 800), window(2, "iPhone 15", 400, 800), other, byBundle});
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].windowID, 2u);
    EXPECT_EQ(candidates[1].windowID, 4u);
}

TEST(SimulatorWindowMatching, DeviceNamesComeFromTitlesBeforeTheFirstSeparator) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  iPhone 15 Pro \xE2\x80\x94 iOS 17.2 ", "iPhone 15 Pro"},
        {"iPad Air \xE2\x80\x93 iPadOS 17", "iPad Air"},
        {"iPhone SE - iOS 16 | x", "iPhone SE"},
        {"iPhone 15", "iPhone 15"},
        {"  ", "  "},
    };
    for (const auto& [title, name] : cases) EXPECT_EQ(Matching::deviceNameFromWindowTitle(title), name) << title;
}

TEST(SimulatorWindowMatching, TitlesFindTheBootedDeviceTheyName) {
    const std::vector<AmbervaleSimulatorInfo> devices = {device("A", "iPhone 15", "Shutdown"), device("B", "iPhone 15"),
                                                         device("C", "iPhone 15 Pro")};
    EXPECT_EQ(Matching::udidForTitle("iPhone 15 Pro \xE2\x80\x94 iOS 17.2", devices), "C");
    EXPECT_EQ(Matching::udidForTitle("iPhone 15 \xE2\x80\x94 iOS 17.2", devices), "B");
    EXPECT_EQ(Matching::udidForTitle("Pixel", devices), std::nullopt);
}

TEST(SimulatorWindowMatching, AUDIDFindsItsDevicesWindowOnlyWhileBooted) {
    const std::vector<ShareableWindow> windows = {window(1, "iPhone 15 Pro \xE2\x80\x94 iOS 17.2", 400, 800),
                                                  window(2, "iPhone 15 \xE2\x80\x94 iOS 17.2", 400, 800)};
    EXPECT_EQ(Matching::windowForDevice("b", {device("B", "iPhone 15")}, windows)->windowID, 1u);
    EXPECT_FALSE(Matching::windowForDevice("B", {device("B", "iPhone 15", "Shutdown")}, windows));
    EXPECT_FALSE(Matching::windowForDevice("B", {device("B", "iPad")}, windows));
}

TEST(SimulatorWindowMatching, AClosedWindowIsReboundToItsAppsWindow) {
    ShareableWindow small = window(5, "Main", 60, 60);
    ShareableWindow big = window(6, "Other", 800, 600);
    ShareableWindow titled = window(7, "Main", 300, 200);
    ShareableWindow hidden = window(8, "Main", 900, 900);
    hidden.onScreen = false;
    for (ShareableWindow* w : {&small, &big, &titled, &hidden}) w->bundleID = "org.example.pattern";
    EXPECT_EQ(Matching::reboundWindow("org.example.pattern", "Main", {small, big, titled, hidden})->windowID, 7u);
    EXPECT_EQ(Matching::reboundWindow("org.example.pattern", "Gone", {small, big, titled, hidden})->windowID, 6u);
    EXPECT_FALSE(Matching::reboundWindow("org.example.other", "Main", {small, big, titled}));
    EXPECT_FALSE(Matching::reboundWindow("", "Main", {big}));
}

}  // namespace
}  // namespace velto
