#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The scripts that drive the simulator app's menus and raise its windows,
// as texts for an IAppleScriptRunner. Lines are joined by a line feed, with
// none after the last.
namespace SimulatorMenuScripts {

// A name made safe inside a quoted script string: backslashes doubled, then
// each double quote escaped.
std::string escaped(std::string_view name);

// Clicks <item> of the "Device" menu (item escaped here).
std::string deviceMenu(std::string_view item);
// Toggles the software keyboard from the "I/O" menu.
std::string keyboard();
// Rotates by the key shortcut, else by the "Device" or "Hardware" menu item
// (item inserted as it stands: the two rotate items need no escaping).
std::string rotate(std::int64_t keyCode, std::string_view item);
// Picks an orientation from the "Device" or "Hardware" menu (item escaped here).
std::string orientation(std::string_view item);
// Raises the first simulator window whose title holds the name (escaped
// here); the script answers whether one did.
std::string raise(std::string_view name);

// The device name a raise script was built for; none for any other text.
std::optional<std::string> raisedName(std::string_view source);

}  // namespace SimulatorMenuScripts
}  // namespace velto
