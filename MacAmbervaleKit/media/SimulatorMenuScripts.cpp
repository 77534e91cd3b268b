#include "MacAmbervaleKit/media/SimulatorMenuScripts.hpp"

#include <initializer_list>
#include <utility>

namespace velto::SimulatorMenuScripts {
namespace {

// Lines as (indentation, text).
std::string joinedScriptLines(std::initializer_list<std::pair<int, std::string>> lines) {
    std::string script;
    for (const auto& [indent, text] : lines) {
        if (!script.empty()) script += '\n';
        script.append(static_cast<std::size_t>(indent), ' ');
        script += text;
    }
    return script;
}

const std::string kTellEvents = "tell application \"System Events\"";
const std::string kTellSimulator = "tell process \"Simulator\"";

}  // namespace

std::string escaped(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

std::string deviceMenu(std::string_view item) {
    return joinedScriptLines({{0, kTellEvents},
                   {2, "if not (exists process \"Simulator\") then return"},
                   {2, kTellSimulator},
                   {4, "set frontmost to true"},
                   {4, "click menu item \"" + escaped(item) + "\" of menu \"Device\" of menu bar 1"},
                   {2, "end tell"},
                   {0, "end tell"}});
}

std::string keyboard() {
    return joinedScriptLines({{0, kTellEvents},
                   {2, "if not (exists process \"Simulator\") then return"},
                   {2, kTellSimulator},
                   {4, "set frontmost to true"},
                   {4, "click menu item \"Toggle Software Keyboard\" of menu 1 of menu item \"Keyboard\" of menu 1 of "
                       "menu bar item \"I/O\" of menu bar 1"},
                   {2, "end tell"},
                   {0, "end tell"}});
}

std::string rotate(std::int64_t keyCode, std::string_view item) {
    const std::string named(item);
    return joinedScriptLines({{0, kTellEvents},
                   {2, "if not (exists process \"Simulator\") then return"},
                   {2, kTellSimulator},
                   {4, "set frontmost to true"},
                   {4, "try"},
                   {6, "key code " + std::to_string(keyCode) + " using {command down}"},
                   {6, "return"},
                   {4, "end try"},
                   {4, "try"},
                   {6, "click menu item \"" + named + "\" of menu \"Device\" of menu bar 1"},
                   {6, "return"},
                   {4, "end try"},
                   {4, "try"},
                   {6, "click menu item \"" + named + "\" of menu \"Hardware\" of menu bar 1"},
                   {4, "end try"},
                   {2, "end tell"},
                   {0, "end tell"}});
}

std::string orientation(std::string_view item) {
    const std::string named = escaped(item);
    return joinedScriptLines({{0, kTellEvents},
                   {2, "if not (exists process \"Simulator\") then return"},
                   {2, kTellSimulator},
                   {4, "set frontmost to true"},
                   {4, "try"},
                   {6, "click menu item \"" + named + "\" of menu 1 of menu item \"Orientation\" of menu \"Device\" of "
                       "menu bar 1"},
                   {6, "return"},
                   {4, "end try"},
                   {4, "try"},
                   {6, "click menu item \"" + named + "\" of menu 1 of menu item \"Orientation\" of menu \"Hardware\" "
                       "of menu bar 1"},
                   {4, "end try"},
                   {2, "end tell"},
                   {0, "end tell"}});
}

std::string raise(std::string_view name) {
    return joinedScriptLines({{0, kTellEvents},
                   {2, "if not (exists process \"Simulator\") then return false"},
                   {2, kTellSimulator},
                   {4, "set matched to false"},
                   {4, "repeat with w in (every window)"},
                   {6, "try"},
                   {8, "set t to name of w as text"},
                   {8, "if t contains \"" + escaped(name) + "\" then"},
                   {10, "perform action \"AXRaise\" of w"},
                   {10, "try"},
                   {12, "set value of attribute \"AXMain\" of w to true"},
                   {10, "end try"},
                   {10, "set matched to true"},
                   {10, "exit repeat"},
                   {8, "end if"},
                   {6, "end try"},
                   {4, "end repeat"},
                   {4, "return matched"},
                   {2, "end tell"},
                   {0, "end tell"}});
}

std::optional<std::string> raisedName(std::string_view source) {
    static constexpr std::string_view kBefore = "if t contains \"";
    static constexpr std::string_view kAfter = "\" then\n";
    const auto start = source.find(kBefore);
    if (start == std::string_view::npos) return std::nullopt;
    const auto from = start + kBefore.size();
    const auto end = source.find(kAfter, from);
    if (end == std::string_view::npos) return std::nullopt;
    // Undo the escaping; a lone backslash before anything else is no script
    // of ours.
    std::string name;
    for (auto at = from; at < end; ++at) {
        if (source[at] == '\\') {
            if (++at == end) return std::nullopt;
        }
        name += source[at];
    }
    // Only the exact text the builder makes counts, so no other script is
    // taken for a raise.
    if (raise(name) != source) return std::nullopt;
    return name;
}

}  // namespace velto::SimulatorMenuScripts
