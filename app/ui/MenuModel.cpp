#include "app/ui/MenuModel.hpp"

namespace velto {
namespace {

using ItemKind = MenuItemModel::Kind;
using Action = MenuItemModel::Action;

MenuItemModel separator() { return {}; }
MenuItemModel text(std::string line) { return {ItemKind::text, std::move(line), Action::none, false, {}}; }
MenuItemModel button(std::string title, Action action, std::string shortcut = {}) {
    return {ItemKind::button, std::move(title), action, false, std::move(shortcut)};
}
MenuItemModel toggle(std::string title, Action action, bool on) {
    return {ItemKind::toggle, std::move(title), action, on, {}};
}

}  // namespace

std::vector<MenuItemModel> menuModel(const RuntimeSnapshot& s) {
    std::vector<MenuItemModel> items;
    items.push_back(button("Open Ambervale\u2026", Action::openWindow, "Ctrl+O"));
    items.push_back(separator());
    items.push_back(button(s.isRunning ? "Stop Accepting" : "Accept Connections", Action::toggleAccepting));
    items.push_back(separator());
    items.push_back(text("PIN " + s.pairingPIN));
    items.push_back(text(s.statusText));
    if (s.userCount >= 1) items.push_back(text("Users online: " + std::to_string(s.userCount)));
    if (s.cloudSignedIn) {
        items.push_back(text(s.cloudEmail ? "Account " + *s.cloudEmail : "Signed in"));
        if (s.cloudRelayConnected) items.push_back(text("Cloud relay connected"));
    } else {
        items.push_back(text("Account optional (LAN works offline)"));
    }
    items.push_back(separator());
    items.push_back(toggle("Open at Login", Action::openAtLogin, s.openAtLogin));
    items.push_back(toggle("Start accepting on launch", Action::autoStartAccepting, s.autoStartAccepting));
    items.push_back(separator());
    items.push_back(button("Quit", Action::quit));
    return items;
}

}  // namespace velto
