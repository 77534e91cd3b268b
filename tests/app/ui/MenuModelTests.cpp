#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/ui/MenuModel.hpp"

namespace velto {
namespace {

using ItemKind = MenuItemModel::Kind;

// The menu as lines: "---" for a separator, "[x] " / "[ ] " before a check
// item, "(text) " before an informational line.
std::vector<std::string> lines(const RuntimeSnapshot& snapshot) {
    std::vector<std::string> out;
    for (const auto& item : menuModel(snapshot)) {
        switch (item.kind) {
            case ItemKind::separator: out.push_back("---"); break;
            case ItemKind::text: out.push_back("(text) " + item.text); break;
            case ItemKind::toggle: out.push_back(std::string(item.checked ? "[x] " : "[ ] ") + item.text); break;
            case ItemKind::button: out.push_back(item.text); break;
        }
    }
    return out;
}

AmbervaleClientPresence client(std::string kind) { return {"id-" + kind, kind, "label", {}}; }

struct Case {
    const char* name;
    std::function<void(RuntimeSnapshot&)> state;
    std::vector<std::string> expected;
};

TEST(MenuModel, ShowsEachStateOfTheRuntime) {
    const std::vector<Case> cases{
        {"stopped, signed out, nobody here",
         [](RuntimeSnapshot&) {},
         {"Open Ambervale\u2026", "---", "Accept Connections", "---", "(text) PIN 123456", "(text) Stopped",
          "(text) Account optional (LAN works offline)", "---", "[ ] Open at Login", "[ ] Start accepting on launch",
          "---", "Quit"}},
        {"accepting with one user, signed in with e-mail and relay, both settings on",
         [](RuntimeSnapshot& s) {
             s.isRunning = true;
             s.statusText = "Accepting · 1 user";
             s.userCount = 1;
             s.cloudSignedIn = true;
             s.cloudEmail = "owner@example.com";
             s.cloudRelayConnected = true;
             s.openAtLogin = true;
             s.autoStartAccepting = true;
         },
         {"Open Ambervale\u2026", "---", "Stop Accepting", "---", "(text) PIN 123456", "(text) Accepting · 1 user",
          "(text) Users online: 1", "(text) Account owner@example.com", "(text) Cloud relay connected", "---",
          "[x] Open at Login", "[x] Start accepting on launch", "---", "Quit"}},
        {"signed in without an e-mail, relay down",
         [](RuntimeSnapshot& s) { s.cloudSignedIn = true; },
         {"Open Ambervale\u2026", "---", "Accept Connections", "---", "(text) PIN 123456", "(text) Stopped",
          "(text) Signed in", "---", "[ ] Open at Login", "[ ] Start accepting on launch", "---", "Quit"}},
        {"signed out while the relay still reports connected",
         [](RuntimeSnapshot& s) { s.cloudRelayConnected = true; },
         {"Open Ambervale\u2026", "---", "Accept Connections", "---", "(text) PIN 123456", "(text) Stopped",
          "(text) Account optional (LAN works offline)", "---", "[ ] Open at Login",
          "[ ] Start accepting on launch", "---", "Quit"}},
    };
    for (const auto& c : cases) {
        RuntimeSnapshot snapshot;
        snapshot.pairingPIN = "123456";
        snapshot.statusText = "Stopped";
        c.state(snapshot);
        EXPECT_EQ(lines(snapshot), c.expected) << c.name;
    }
}

TEST(MenuModel, CountsUsersNotConnections) {
    RuntimeSnapshot snapshot;
    snapshot.clients = {client("ssh"), client("media"), client("media")};
    snapshot.userCount = 2;
    snapshot.connectionCount = 3;
    const auto items = lines(snapshot);
    EXPECT_NE(std::find(items.begin(), items.end(), "(text) Users online: 2"), items.end());
}

TEST(MenuModel, OnlyTheOpenItemHasAShortcutAndButtonsAreNeverText) {
    RuntimeSnapshot snapshot;
    for (const auto& item : menuModel(snapshot)) {
        if (item.action == MenuItemModel::Action::openWindow) {
            EXPECT_EQ(item.shortcut, "Ctrl+O");
        } else {
            EXPECT_EQ(item.shortcut, "") << item.text;
        }
        const bool passive = item.kind == ItemKind::text || item.kind == ItemKind::separator;
        EXPECT_EQ(passive, item.action == MenuItemModel::Action::none) << item.text;
    }
}

}  // namespace
}  // namespace velto
