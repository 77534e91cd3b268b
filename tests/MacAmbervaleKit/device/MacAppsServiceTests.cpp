#include "MacAmbervaleKit/device/MacAppsService.hpp"

#include <gtest/gtest.h>

#include "support/FakeDesktopSession.hpp"
#include "protocol/wire/Error.hpp"
#include "support/DesktopRecords.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using test::app;
using test::window;

class MacAppsServiceTests : public ::testing::Test {
protected:
    void SetUp() override {
        desktop->apps = {app("org.example.Editor.desktop", "Editor", "editor %F", "EditorMain"),
                         app("xlogo.desktop", "Logo", "xlogo"), app("clock.desktop", "clock", "/usr/bin/xclock -digital"),
                         app("viewer.desktop", "Viewer", "viewer")};
    }

    std::shared_ptr<FakeDesktopSession> desktop = std::make_shared<FakeDesktopSession>();
    MacAppsService service{desktop};
};

TEST_F(MacAppsServiceTests, WindowsAreMatchedToAppsAndFilteredAndSorted) {
    auto dock = window(9, "dock", "panel", "Panel");
    dock.normalType = false;
    auto iconified = window(8, "min", "xlogo", "XLogo");
    iconified.viewable = false;
    auto byExecutable = window(7, "", "a.out", "Unnamed");
    byExecutable.executable = "/usr/bin/xclock";
    desktop->windowList = {
        dock,
        window(1, "small logo", "xlogo", "XLogo", 100, 100),
        window(2, "doc.txt", "editor", "EditorMain"),
        iconified,
        window(3, "big logo", "xlogo", "XLogo", 400, 300),
        window(4, "narrow", "xlogo", "XLogo", 79, 300),
        window(5, "edge", "term", "Term", 80, 80),
        byExecutable,
    };
    const auto windows = service.listWindows();
    std::vector<std::tuple<std::int64_t, std::string, std::string, std::optional<std::string>>> seen;
    for (const auto& w : windows) seen.emplace_back(w.windowID, w.title, w.ownerName, w.bundleID);
    using Row = decltype(seen)::value_type;
    EXPECT_EQ(seen, (std::vector<Row>{
                        // "clock" by the process's executable; an empty title is the owner's name.
                        {7, "clock", "clock", "clock.desktop"},
                        {2, "doc.txt", "Editor", "org.example.Editor.desktop"},
                        // One owner: the larger window first.
                        {3, "big logo", "Logo", "xlogo.desktop"},
                        {1, "small logo", "Logo", "xlogo.desktop"},
                        // No entry: the class is the owner, and there is no bundle id.
                        {5, "edge", "Term", std::nullopt},
                    }));

    const auto logos = service.listWindows("xlogo.desktop");
    ASSERT_EQ(logos.size(), 2u);
    EXPECT_EQ(logos[0].windowID, 3);
    EXPECT_TRUE(service.listWindows("unknown.desktop").empty());
    EXPECT_EQ(service.listWindows("").size(), 5u);

    EXPECT_EQ(service.primaryWindow("xlogo.desktop", std::nullopt)->windowID, 3);
    EXPECT_EQ(service.primaryWindow("unknown.desktop", "TERM")->windowID, 5);
    EXPECT_EQ(service.primaryWindow(std::nullopt, "nobody"), std::nullopt);
}

TEST_F(MacAppsServiceTests, AppsListInstalledAndRunningOnesRunningFirst) {
    auto stray = window(6, "stray", "stray", "Stray");
    stray.executable = "/opt/stray/bin/stray";
    auto strayAgain = stray;
    strayAgain.id = 7;
    desktop->windowList = {window(1, "logo", "xlogo", "XLogo"), stray, strayAgain,
                           window(2, "x", "nameless", "")};
    // The stray program is one app however many windows it has; a window
    // with neither class nor executable names no app.
    EXPECT_EQ(service.listApps(),
              (std::vector<AmbervaleMacApp>{
                  {"xlogo.desktop", "Logo", "/usr/share/applications/xlogo.desktop", true},
                  {"", "Stray", "/opt/stray/bin/stray", true},
                  {"clock.desktop", "clock", "/usr/share/applications/clock.desktop", false},
                  {"org.example.Editor.desktop", "Editor", "/usr/share/applications/org.example.Editor.desktop", false},
                  {"viewer.desktop", "Viewer", "/usr/share/applications/viewer.desktop", false},
              }));
}

TEST_F(MacAppsServiceTests, LaunchChoosesTheWayToTheAppInOrder) {
    struct Case {
        std::optional<std::string> bundleID, name, path;
        std::string launched;
    };
    const std::vector<Case> cases{
        {"xlogo.desktop", "Viewer", std::nullopt, "xlogo.desktop"},
        // An unknown id or a missing file falls through to the next way.
        {"unknown.desktop", "viewer", "/nonexistent/x.desktop", "viewer.desktop"},
        {"", "clock", "", "clock.desktop"},
        {std::nullopt, "LOGO", std::nullopt, "xlogo.desktop"},
    };
    for (const auto& c : cases) {
        desktop->launched.clear();
        service.launch(c.bundleID, c.name, c.path);
        ASSERT_EQ(desktop->launched.size(), 1u);
        EXPECT_EQ(desktop->launched[0].id, c.launched);
    }
}

// A desktop file's Exec line is a command of whoever wrote the file: for
// anyone but the owner a path counts only when it is an installed app's.
TEST_F(MacAppsServiceTests, OnlyInstalledDesktopFilesLaunchByPathWhenTheOwnerDidNotAsk) {
    const test::TempDir folder;
    const auto planted = folder.path() / "planted.desktop";
    test::writeFile(planted, "[Desktop Entry]\nType=Application\nName=Planted\nExec=planted-command\n");
    const auto installedFile = folder.path() / "installed.desktop";
    test::writeFile(installedFile, "[Desktop Entry]\nType=Application\nName=Installed\nExec=installed-app\n");
    auto installed = app("installed.desktop", "Installed", "installed-app");
    installed.path = installedFile.string();
    desktop->apps.push_back(installed);
    using Paths = MacAppsService::LaunchPaths;

    service.launch(std::nullopt, std::nullopt, planted.string(), Paths::anyDesktopFile);
    ASSERT_EQ(desktop->launched.size(), 1u);
    EXPECT_EQ(desktop->launched[0].exec, "planted-command") << "the owner launches any desktop file";

    desktop->launched.clear();
    service.launch(std::nullopt, "Viewer", planted.string(), Paths::installedOnly);
    ASSERT_EQ(desktop->launched.size(), 1u);
    EXPECT_EQ(desktop->launched[0].id, "viewer.desktop") << "the planted path is passed over";
    EXPECT_THROW(service.launch(std::nullopt, std::nullopt, planted.string(), Paths::installedOnly), Error);
    EXPECT_EQ(desktop->launched.size(), 1u);

    desktop->launched.clear();
    service.launch(std::nullopt, std::nullopt, installedFile.string(), Paths::installedOnly);
    ASSERT_EQ(desktop->launched.size(), 1u);
    EXPECT_EQ(desktop->launched[0].exec, "installed-app");
}

TEST_F(MacAppsServiceTests, LaunchRefusals) {
    struct Case {
        std::optional<std::string> bundleID, name, path;
        std::int64_t code;
        std::string message;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, "/nonexistent/x.desktop", 2, "Need bundleID, name, or path to launch"},
        {"", "", "", 2, "Need bundleID, name, or path to launch"},
        {std::nullopt, "Unknown", std::nullopt, 1, "Couldn\u2019t launch Unknown"},
        {std::nullopt, "../xlogo", std::nullopt, 1, "Couldn\u2019t launch ../xlogo"},
        {std::nullopt, "..", std::nullopt, 1, "Couldn\u2019t launch .."},
        // Refused though "xlogo.desktop" exists; the message ends at the NUL.
        {std::nullopt, std::string("xlogo\0", 6), std::nullopt, 1, "Couldn\u2019t launch xlogo"},
    };
    for (const auto& c : cases) {
        try {
            service.launch(c.bundleID, c.name, c.path);
            ADD_FAILURE() << c.message;
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "MacApps");
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.message(), c.message);
        }
    }
    EXPECT_TRUE(desktop->launched.empty());
    desktop->launchFailure = Error("DesktopSession", 1, "Cannot start xlogo: not found on PATH");
    EXPECT_THROW(service.launch(std::nullopt, "Logo", std::nullopt), Error);
}

TEST_F(MacAppsServiceTests, FocusActivatesTheFrontmostWindowOfTheApp) {
    auto dock = window(9, "dock", "xlogo", "XLogo");
    dock.normalType = false;
    desktop->windowList = {dock, window(3, "front editor", "editor", "EditorMain"), window(1, "logo", "xlogo", "XLogo"),
                           window(2, "back editor", "editor", "EditorMain"), window(5, "t", "term", "Term")};
    service.focus("org.example.Editor.desktop", "Logo");
    service.focus("unknown.desktop", "logo");
    service.focus(std::nullopt, "term");
    EXPECT_EQ(desktop->activated, (std::vector<std::uint64_t>{3, 1, 5}));
    for (const auto& [bundleID, name] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {std::nullopt, std::nullopt}, {"viewer.desktop", ""}, {"", "Viewer"}}) {
        try {
            service.focus(bundleID, name);
            ADD_FAILURE() << "focused an app that is not running";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), 3);
            EXPECT_EQ(error.message(), "App not running");
        }
    }
}

TEST_F(MacAppsServiceTests, DisplaysPutTheMainOneFirst) {
    desktop->monitorList = {{7, "HDMI", 1920, 0, 1280, 720, false}, {5, "DP", 0, 0, 1920, 1080, false}};
    EXPECT_EQ(service.listDisplays(), (std::vector<AmbervaleMacDisplay>{{7, "Built-in / Main", 1280, 720, true},
                                                                        {5, "Display 5", 1920, 1080, false}}));
    desktop->monitorList = {{7, "HDMI", 0, 0, 1280, 720, false}, {3, "DP", 0, 0, 800, 600, false},
                            {5, "eDP", 0, 0, 1920, 1080, true}};
    EXPECT_EQ(service.listDisplays(), (std::vector<AmbervaleMacDisplay>{{5, "Built-in / Main", 1920, 1080, true},
                                                                        {3, "Display 3", 800, 600, false},
                                                                        {7, "Display 7", 1280, 720, false}}));
    desktop->displayFailure = Error("X11", 2, "Cannot open X display :9.");
    EXPECT_THROW(service.listDisplays(), Error);
}

}  // namespace
}  // namespace velto
