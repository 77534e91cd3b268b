// Pictures of the tool lists and their sheets, taken from the X server, for
// a person to look over: build/ui-screens/<name>.png.

#include <gtest/gtest.h>

#include "HostToolsTestFixture.hpp"
#include "ScreenCapture.hpp"
#include "app/ui/MCPTab.hpp"
#include "app/ui/ScriptsTab.hpp"
#include "app/ui/SkillsTab.hpp"

namespace velto::test {
namespace {

class ToolTabScreens : public HostToolsTest {
protected:
    void writeSkill(const std::string& name, const std::string& line, bool agent) {
        writeFile(projects / name / "SKILL.md", "# " + name + "\n" + line + "\n");
        AmbervaleSkillPack pack = SkillsTab::packForFolder(QString::fromStdString((projects / name).string()));
        pack.agentEnabled = agent;
        skillsStore.save(pack);
    }
};

TEST_F(ToolTabScreens, ScriptsListAndSheet) {
    for (const char* name : {"connect-vpn", "backup-photos", "open-tunnel"}) {
        writeFile(projects / (std::string(name) + ".command"), "exit 0\n");
        auto script = ScriptsTab::scriptForFile(QString::fromStdString((projects / name).string() + ".command"));
        script.purpose = std::string("Runs ") + name + " for the team";
        script.agentEnabled = std::string(name) != "open-tunnel";
        scriptsStore.save(script, std::nullopt);
    }
    auto* tab = show<ScriptsTab>([](RuntimeBridge& b, HostTools& t) { return new ScriptsTab(b, t); });
    ASSERT_TRUE(waitFor([&] { return tab->scripts().size() == 3; }));
    captureWindow(window.get(), "scripts-list");
    tab->editScript(tab->scripts()[0]);
    ASSERT_TRUE(waitFor([&] { return tab->editor() != nullptr; }));
    captureWindow(tab->editor(), "scripts-sheet");
}

TEST_F(ToolTabScreens, MCPListAndSheet) {
    AmbervaleMCPServer files = MCPTab::newServer();
    files.name = "files";
    files.command = "npx";
    files.args = {"-y", "@example/files-server", "/home/me/Projects"};
    mcpStore.save(files, HostMCPServerStore::EnvironmentChanges{{"API_KEY", "x"}});
    AmbervaleMCPServer off = MCPTab::newServer();
    off.name = "search";
    off.command = "/usr/local/bin/search-mcp";
    off.enabled = false;
    mcpStore.save(off, std::nullopt);
    auto* tab = show<MCPTab>([](RuntimeBridge& b, HostTools& t) { return new MCPTab(b, t); });
    ASSERT_TRUE(waitFor([&] { return tab->mcpServers().size() == 2; }));
    captureWindow(window.get(), "mcp-list");
    for (const auto& server : tab->mcpServers()) {
        if (server.name == "files") tab->editMCPServer(server);
    }
    ASSERT_TRUE(waitFor([&] { return tab->editor() != nullptr; }));
    captureWindow(tab->editor(), "mcp-sheet");
}

TEST_F(ToolTabScreens, SkillsListAndSheet) {
    writeSkill("deploy-kit", "Ships the site to staging.", true);
    writeSkill("style-guide", "House style for documentation.", false);
    auto* tab = show<SkillsTab>([](RuntimeBridge&, HostTools& t) { return new SkillsTab(t); });
    ASSERT_TRUE(waitFor([&] { return tab->skills().size() == 2; }));
    captureWindow(window.get(), "skills-list");
    tab->editSkill(tab->skills()[0]);
    ASSERT_TRUE(waitFor([&] { return tab->editor() != nullptr; }));
    captureWindow(tab->editor(), "skills-sheet");
}

}  // namespace
}  // namespace velto::test
