#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/AmbervaleTab.hpp"
#include "app/ui/RelayStatusText.hpp"

namespace velto {
namespace {

TEST(RelayStatusText, FirstMatchingRowWins) {
    struct Case {
        bool connected, signedIn, running, enabled;
        std::string word;
    };
    const std::vector<Case> cases{
        {true, false, false, false, "Standby"},
        {true, true, true, true, "Standby"},
        {false, true, true, true, "Connecting\u2026"},
        {false, true, false, true, "On (idle)"},
        {false, false, true, true, "Needs account"},
        {false, false, false, true, "Needs account"},
        {false, true, true, false, "Off"},
        {false, false, false, false, "Off"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relayStatusText(c.connected, c.signedIn, c.running, c.enabled), c.word)
            << c.connected << c.signedIn << c.running << c.enabled;
    }
}

TEST(AmbervaleTab, RawValuesAreExactAndInOrder) {
    std::vector<std::string> ids;
    for (AmbervaleTab tab : AmbervaleTabs::allCases) {
        ids.push_back(AmbervaleTabs::id(tab));
        EXPECT_EQ(AmbervaleTabs::fromRawValue(AmbervaleTabs::id(tab)), tab);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"connection", "account", "network", "settings", "scripts", "mcp",
                                             "skills", "logs"}));
    EXPECT_EQ(AmbervaleTabs::title(AmbervaleTab::mcp), "MCP");
    EXPECT_EQ(AmbervaleTabs::systemImage(AmbervaleTab::skills), "book.closed");
    for (const char* other : {"MCP", "Mcp", "mcp ", "", "general"}) {
        EXPECT_FALSE(AmbervaleTabs::fromRawValue(other).has_value()) << other;
    }
}

}  // namespace
}  // namespace velto
