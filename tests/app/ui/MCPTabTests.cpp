#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include "HostToolsTestFixture.hpp"
#include "app/ui/FormControls.hpp"
#include "app/ui/MCPEditorSheet.hpp"
#include "app/ui/MCPTab.hpp"

namespace velto::test {
namespace {

const std::string kFixture = VELTO_BINARY_DIR "/tests/programs/mcp_fixture_server";

class MCPTabTests : public HostToolsTest {
protected:
    MCPTab* open() {
        return show<MCPTab>([](RuntimeBridge& b, HostTools& t) { return new MCPTab(b, t); });
    }

    AmbervaleMCPServer registered(const std::string& name, const std::string& command,
                                  std::vector<std::string> args,
                                  std::optional<HostMCPServerStore::EnvironmentChanges> env = std::nullopt) {
        AmbervaleMCPServer server = MCPTab::newServer();
        server.name = name;
        server.command = command;
        server.args = std::move(args);
        return mcpStore.save(server, env);
    }

    int rowOf(MCPTab* tab, const std::string& name) {
        for (std::size_t i = 0; i < tab->mcpServers().size(); ++i) {
            if (tab->mcpServers()[i].name == name) return static_cast<int>(i);
        }
        return -1;
    }

    void TearDown() override { proxy.closeAll(); }
};

AmbervaleMCPTool tool(const std::string& name) { return AmbervaleMCPTool("S", "files", name, "", "{}"); }

TEST(MCPTabTexts, ToolsMessagesNameTheFirstSix) {
    std::vector<AmbervaleMCPTool> tools;
    EXPECT_EQ(MCPTab::toolsMessage("files", tools).toStdString(), "files: no tools (check command / stderr in Logs)");
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) tools.push_back(tool(name));
    EXPECT_EQ(MCPTab::toolsMessage("files", tools).toStdString(), "files: 6 tool(s) \u2014 a, b, c, d, e, f");
    tools.push_back(tool("g"));
    EXPECT_EQ(MCPTab::toolsMessage("files", tools).toStdString(),
              "files: 7 tool(s) \u2014 a, b, c, d, e, f\u2026");
}

TEST(MCPTabTexts, TheFooterSaysWhereTheDocumentsAndTheirValuesAreKept) {
    const ScopedVariable home("HOME", "/home/ada");
    EXPECT_EQ(MCPTab::storageFooter("/home/ada/.local/share/VeltoMacAmbervale/MCP", std::nullopt).toStdString(),
              "Stored under ~/.local/share/VeltoMacAmbervale/MCP/. Env values are kept by the desktop\u2019s keyring "
              "(Secret Service).");
    EXPECT_EQ(MCPTab::storageFooter("/srv/VeltoMacAmbervale/MCP", "/home/ada/.local/share/VeltoMacAmbervale/secrets.json")
                  .toStdString(),
              "Stored under /srv/VeltoMacAmbervale/MCP/. Env values are kept in "
              "~/.local/share/VeltoMacAmbervale/secrets.json, a file only you can read: no keyring answered on the "
              "session bus.");
}

TEST(ToolTabTexts, PathsUnderTheHomeFolderAreShownFromTilde) {
    const struct {
        const char* path;
        const char* home;
        const char* shown;
    } cases[] = {{"/home/ada/.local/share/VeltoMacAmbervale", "/home/ada", "~/.local/share/VeltoMacAmbervale"},
                 {"/home/ada/.local/share/VeltoMacAmbervale", "/home/ada/", "~/.local/share/VeltoMacAmbervale"},
                 {"/home/ada", "/home/ada", "~"},
                 {"/home/adam/notes", "/home/ada", "/home/adam/notes"},
                 {"/srv/data", "/home/ada", "/srv/data"},
                 {"/home/ada/x", "", "/home/ada/x"}};
    for (const auto& c : cases) {
        EXPECT_EQ(FormControls::shownPath(c.path, c.home).toStdString(), c.shown) << c.path << " in " << c.home;
    }
}

TEST(MCPTabTexts, ArgumentsSplitAtAnyRunOfWhitespace) {
    const struct {
        const char* typed;
        std::vector<std::string> args;
    } cases[] = {{"  --port   8080  ", {"--port", "8080"}},
                 {"", {}},
                 {"a\tb\nc", {"a", "b", "c"}},
                 {"'quoted words'", {"'quoted", "words'"}}};
    for (const auto& c : cases) EXPECT_EQ(MCPEditorSheet::splitArguments(QString::fromUtf8(c.typed)), c.args) << c.typed;
}

TEST(MCPTabTexts, ANewServerIsEnabledForTheWorkspace) {
    const auto server = MCPTab::newServer();
    EXPECT_TRUE(server.enabled);
    EXPECT_EQ(server.trustLevel, "workspace");
    EXPECT_EQ(server.id.size(), 36u);
    EXPECT_EQ(QString::fromStdString(server.id).toUpper().toStdString(), server.id);
    EXPECT_TRUE(server.name.empty() && server.command.empty() && server.args.empty() && server.envKeys.empty());
}

TEST_F(MCPTabTests, TestToolsShowsWhatTheServerAnswers) {
    registered("files", kFixture, {"letters", "8"});
    registered("six", kFixture, {"letters", "6"});
    registered("dying", "exit 3", {});
    auto off = registered("off", kFixture, {"letters", "1"});
    off.enabled = false;
    mcpStore.save(off, std::nullopt);
    auto* tab = open();
    ASSERT_TRUE(waitFor([&] { return tab->mcpServers().size() == 4; }));
    EXPECT_FALSE(buttonEnabled(tab->frame(), rowOf(tab, "off"), MCPTab::testTools));
    EXPECT_EQ(tab->frame()->model()->row(rowOf(tab, "off")).title.badge, "");
    EXPECT_EQ(tab->frame()->model()->row(rowOf(tab, "six")).title.badge, "On");

    const struct {
        const char* name;
        const char* message;  // nullptr: the proxy's error after the name
    } cases[] = {{"files", "files: 8 tool(s) \u2014 a, b, c, d, e, f\u2026"},
                 {"six", "six: 6 tool(s) \u2014 a, b, c, d, e, f"},
                 {"dying", nullptr}};
    for (const auto& c : cases) {
        bool finished = false;
        auto connection = QObject::connect(tab, &MCPTab::testFinished, [&] { finished = true; });
        clickRow(tab->frame(), rowOf(tab, c.name), MCPTab::testTools);
        ASSERT_TRUE(tab->mcpBusy()) << c.name;
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(buttonEnabled(tab->frame(), i, MCPTab::testTools)) << c.name;
        EXPECT_TRUE(window->findChild<QWidget*>("mcp.busy")->isVisible());
        ASSERT_TRUE(waitFor([&] { return finished; })) << c.name;
        QObject::disconnect(connection);
        ASSERT_TRUE(tab->mcpMessage().has_value());
        const std::string shown = tab->mcpMessage()->toStdString();
        if (c.message) {
            EXPECT_EQ(shown, c.message);
        } else {
            // The proxy's own words, after the name.
            EXPECT_TRUE(shown.starts_with("dying: MCP")) << shown;
        }
        EXPECT_FALSE(tab->mcpBusy());
        EXPECT_TRUE(buttonEnabled(tab->frame(), rowOf(tab, "six"), MCPTab::testTools));
        EXPECT_FALSE(buttonEnabled(tab->frame(), rowOf(tab, "off"), MCPTab::testTools));
    }
}

TEST_F(MCPTabTests, StoredValuesAreNeverReadBackAndAnEmptyValueRemovesOne) {
    registered("keys", "npx", {"server"}, HostMCPServerStore::EnvironmentChanges{{"A", "alpha"}, {"B", "beta"}});
    auto* tab = open();
    ASSERT_TRUE(waitFor([&] { return tab->mcpServers().size() == 1; }));
    EXPECT_EQ(tab->frame()->model()->row(0).lines.at(1).text, "Env: A, B");

    clickRow(tab->frame(), 0, MCPTab::edit);
    ASSERT_TRUE(waitFor([&] { return tab->editor() && tab->editor()->isVisible(); }));
    MCPEditorSheet* sheet = tab->editor();
    EXPECT_EQ(sheet->titleText(), "Edit MCP server");
    auto* env = sheet->findChild<QPlainTextEdit*>("mcpEditor.env");
    EXPECT_TRUE(env->toPlainText().isEmpty());
    EXPECT_TRUE(env->inputMethodHints().testFlag(Qt::ImhSensitiveData));
    EXPECT_EQ(sheet->findChild<QLabel*>("mcpEditor.storedKeys")->text(), "Stored keys: A, B");
    sheet->findChild<QLineEdit*>("mcpEditor.args")->setText(QStringLiteral("  --port   8080  "));
    env->setPlainText(QStringLiteral("A="));
    sheet->saveButton()->click();

    ASSERT_TRUE(waitFor([&] { return tab->editor() == nullptr; }));
    EXPECT_EQ(tab->mcpMessage(), QStringLiteral("Saved keys"));
    ASSERT_EQ(tab->mcpServers().size(), 1u);
    EXPECT_EQ(tab->mcpServers()[0].envKeys, std::vector<std::string>{"B"});
    EXPECT_EQ(tab->mcpServers()[0].args, (std::vector<std::string>{"--port", "8080"}));
    EXPECT_EQ(tab->frame()->model()->row(0).lines.at(0).text, "npx --port 8080");
    EXPECT_EQ(tab->frame()->model()->row(0).lines.at(1).text, "Env: B");
    EXPECT_FALSE(mcpStore.environmentValue(tab->mcpServers()[0].id, "A").has_value());
    EXPECT_EQ(mcpStore.environmentValue(tab->mcpServers()[0].id, "B"), std::optional<std::string>("beta"));

    // Saving again with the field left empty keeps the stored value.
    clickRow(tab->frame(), 0, MCPTab::edit);
    ASSERT_TRUE(waitFor([&] { return tab->editor() && tab->editor()->isVisible(); }));
    EXPECT_TRUE(tab->editor()->findChild<QPlainTextEdit*>("mcpEditor.env")->toPlainText().isEmpty());
    tab->editor()->saveButton()->click();
    ASSERT_TRUE(waitFor([&] { return tab->editor() == nullptr; }));
    EXPECT_EQ(mcpStore.environmentValue(tab->mcpServers()[0].id, "B"), std::optional<std::string>("beta"));
}

TEST_F(MCPTabTests, DeletingAServerWithStoredKeysAsksFirst) {
    registered("keys", "npx", {}, HostMCPServerStore::EnvironmentChanges{{"TOKEN", "s3cret"}});
    registered("plain", "npx", {});
    auto* tab = open();
    ASSERT_TRUE(waitFor([&] { return tab->mcpServers().size() == 2; }));
    const std::string keysID = tab->mcpServers()[static_cast<std::size_t>(rowOf(tab, "keys"))].id;

    auto confirm = [&] {
        QMessageBox* box = nullptr;
        EXPECT_TRUE(waitFor([&] {
            box = window->findChild<QMessageBox*>(QStringLiteral("mcp.deleteConfirm"));
            return box && box->isVisible();
        }));
        return box;
    };
    clickRow(tab->frame(), rowOf(tab, "keys"), MCPTab::remove);
    QMessageBox* box = confirm();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->informativeText().contains("TOKEN"));
    EXPECT_FALSE(box->informativeText().contains("s3cret"));
    EXPECT_EQ(box->defaultButton()->objectName(), "mcp.deleteConfirm.cancel");
    box->defaultButton()->click();
    ASSERT_TRUE(waitFor([&] { return window->findChild<QMessageBox*>(QStringLiteral("mcp.deleteConfirm")) == nullptr; }));
    EXPECT_EQ(mcpStore.list().size(), 2u);

    clickRow(tab->frame(), rowOf(tab, "keys"), MCPTab::remove);
    box = confirm();
    ASSERT_NE(box, nullptr);
    box->findChild<QPushButton*>(QStringLiteral("mcp.deleteConfirm.delete"))->click();
    ASSERT_TRUE(waitFor([&] { return tab->mcpServers().size() == 1; }));
    EXPECT_EQ(tab->mcpMessage(), QStringLiteral("Deleted keys"));
    EXPECT_TRUE(mcpStore.environmentKeys(keysID).empty());

    // Nothing stored, nothing to lose: it goes at once.
    clickRow(tab->frame(), 0, MCPTab::remove);
    ASSERT_TRUE(waitFor([&] { return tab->mcpServers().empty(); }));
    EXPECT_EQ(tab->mcpMessage(), QStringLiteral("Deleted plain"));
    EXPECT_TRUE(window->findChild<QLabel*>("mcp.empty")->isVisible());
}

}  // namespace
}  // namespace velto::test
