#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>

#include "HostToolsTestFixture.hpp"
#include "app/ui/MCPTab.hpp"
#include "app/ui/ScriptsTab.hpp"
#include "app/ui/SkillsTab.hpp"

namespace velto::test {
namespace {

class ToolTabFooters : public HostToolsTest {};

// Each tool tab names the folder its store really uses, from the home folder.
TEST_F(ToolTabFooters, EachTabNamesItsStoresFolderOnceShown) {
    const ScopedVariable home("HOME", dir.path().c_str());
    show<ScriptsTab>([](RuntimeBridge& b, HostTools& t) { return new ScriptsTab(b, t); });
    window->layout()->addWidget(new MCPTab(*bridge, *tools));
    window->layout()->addWidget(new SkillsTab(*tools));
    const struct {
        const char* footer;
        const char* text;
    } cases[] = {
        {"scripts.footer", "Stored under ~/VeltoMacAmbervale/Scripts/. Path stays on disk; only metadata is saved."},
        // The fixture's keyring is no file of the host's own.
        {"mcp.footer",
         "Stored under ~/VeltoMacAmbervale/MCP/. Env values are kept by the desktop\u2019s keyring (Secret Service)."},
        {"skills.footer", "Stored under ~/VeltoMacAmbervale/Skills/. Path stays on disk."},
    };
    for (const auto& c : cases) {
        auto* footer = window->findChild<QLabel*>(QString::fromLatin1(c.footer));
        ASSERT_NE(footer, nullptr) << c.footer;
        EXPECT_TRUE(waitFor([&] { return footer->text().startsWith(QStringLiteral("Stored under")); })) << c.footer;
        EXPECT_EQ(footer->text().toStdString(), c.text);
    }
}

}  // namespace
}  // namespace velto::test
