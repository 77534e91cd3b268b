#pragma once

#include <array>
#include <optional>
#include <string>

namespace velto {

// The eight tabs of the main window, in the order the tab bar shows them.
enum class AmbervaleTab {
    connection,
    account,
    network,
    settings,
    scripts,
    mcp,
    skills,
    logs,
};

namespace AmbervaleTabs {

inline constexpr std::array<AmbervaleTab, 8> allCases{
    AmbervaleTab::connection, AmbervaleTab::account, AmbervaleTab::network, AmbervaleTab::settings,
    AmbervaleTab::scripts,    AmbervaleTab::mcp,     AmbervaleTab::skills,  AmbervaleTab::logs,
};

// The raw value, which is also the tab's id ("mcp").
std::string id(AmbervaleTab tab);
// The text people read on the tab ("MCP").
std::string title(AmbervaleTab tab);
// The name of the tab's symbol ("puzzlepiece.extension").
std::string systemImage(AmbervaleTab tab);
// Exactly the eight raw values, case-sensitive; nothing for any other text.
std::optional<AmbervaleTab> fromRawValue(const std::string& raw);

}  // namespace AmbervaleTabs

}  // namespace velto
