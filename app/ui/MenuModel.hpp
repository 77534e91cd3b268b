#pragma once

#include <string>
#include <vector>

#include "app/ui/RuntimeSnapshot.hpp"

namespace velto {

// One entry of the tray menu, as data: the menu widget is drawn from a list
// of these, so what the menu shows for a state can be checked without Qt.
struct MenuItemModel {
    enum class Kind { button, separator, text, toggle };
    enum class Action { none, openWindow, toggleAccepting, openAtLogin, autoStartAccepting, quit };

    Kind kind = Kind::separator;
    std::string text;
    Action action = Action::none;
    bool checked = false;
    std::string shortcut;  // in Qt's portable form, e.g. "Ctrl+O"

    bool operator==(const MenuItemModel&) const = default;
};

// The tray menu for one state of the runtime, top to bottom.
std::vector<MenuItemModel> menuModel(const RuntimeSnapshot& snapshot);

}  // namespace velto
