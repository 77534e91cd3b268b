#include "app/ui/AmbervaleTab.hpp"

namespace velto::AmbervaleTabs {
namespace {

struct TabText {
    const char* id;
    const char* title;
    const char* symbol;
};

// Indexed by the enumeration's order.
constexpr std::array<TabText, 8> kTexts{{
    {"connection", "Connection", "link"},
    {"account", "Account", "person.crop.circle"},
    {"network", "Network", "network"},
    {"settings", "Settings", "gearshape"},
    {"scripts", "Scripts", "terminal"},
    {"mcp", "MCP", "puzzlepiece.extension"},
    {"skills", "Skills", "book.closed"},
    {"logs", "Logs", "doc.text"},
}};

const TabText& texts(AmbervaleTab tab) { return kTexts[static_cast<std::size_t>(tab)]; }

}  // namespace

std::string id(AmbervaleTab tab) { return texts(tab).id; }
std::string title(AmbervaleTab tab) { return texts(tab).title; }
std::string systemImage(AmbervaleTab tab) { return texts(tab).symbol; }

std::optional<AmbervaleTab> fromRawValue(const std::string& raw) {
    for (AmbervaleTab tab : allCases) {
        if (raw == texts(tab).id) return tab;
    }
    return std::nullopt;
}

}  // namespace velto::AmbervaleTabs
