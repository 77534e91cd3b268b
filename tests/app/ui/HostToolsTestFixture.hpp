#pragma once

// The tool tabs over real stores in the test's own folder (a fake keyring
// for the MCP values), the owner's script runner jailed to the temporary
// home's Projects, and a proxy of the test's own, in a plain window.

#include <QListView>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/ui/HostToolStores.hpp"
#include "UITestFixture.hpp"
#include "app/ui/HostTools.hpp"
#include "app/ui/ToolRowDelegate.hpp"
#include "app/ui/ToolRowModel.hpp"
#include "app/ui/ToolTabFrame.hpp"
#include "support/FakeSecretStore.hpp"

namespace velto::test {

class HostToolsTest : public UITest {
protected:
    HostToolsTest() { std::filesystem::create_directories(projects); }

    ~HostToolsTest() override {
        window.reset();
        tools.reset();
    }

    HostToolServices services() {
        HostToolServices s;
        s.scripts = [this]() -> ScriptsStore& { return scriptsStore; };
        s.mcpServers = [this]() -> HostMCPServerStore& { return mcpStore; };
        s.skills = [this]() -> HostSkillsStore& { return skillsStore; };
        s.proxy = [this]() -> MCPProcessProxy& { return proxy; };
        s.runner = std::make_shared<ScriptsRunner>();
        s.projectsRoot = [root = projects] { return root; };
        s.runTimeoutSeconds = runTimeout;
        return s;
    }

    // Starts the runtime and shows `make(bridge, tools)` in a window.
    template <class Tab, class Make>
    Tab* show(Make make) {
        start();
        tools = std::make_unique<HostTools>(services());
        window = std::make_unique<QWidget>();
        window->resize(720, 760);
        auto* layout = new QVBoxLayout(window.get());
        Tab* tab = make(*bridge, *tools);
        layout->addWidget(tab);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), kPatience));
        return tab;
    }

    // Clicks a painted button of a row, as the owner would.
    static void clickRow(ToolTabFrame* frame, int row, int button) {
        QListView* list = frame->list();
        const QModelIndex index = frame->model()->index(row);
        list->scrollTo(index);
        const QRect rect = frame->delegate()->buttonRect(index, button);
        ASSERT_FALSE(rect.isEmpty());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }

    static bool buttonEnabled(ToolTabFrame* frame, int row, int button) {
        return frame->model()->row(row).buttons.at(static_cast<std::size_t>(button)).enabled;
    }

    static void writeFile(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    std::filesystem::path projects = home / "Projects";
    // The application folder with the stores' folders, as the host makes them.
    static std::filesystem::path madeFolders(const std::filesystem::path& folder) {
        for (const char* name : {"Scripts", "MCP", "Skills"}) std::filesystem::create_directories(folder / name);
        return folder;
    }

    std::filesystem::path appFolder = madeFolders(dir / "VeltoMacAmbervale");
    std::optional<std::int64_t> runTimeout;
    FakeSecretStore secrets;
    ScriptsStore scriptsStore{appFolder / "Scripts"};
    HostMCPServerStore mcpStore{appFolder / "MCP", secrets};
    HostSkillsStore skillsStore{appFolder / "Skills"};
    MCPProcessProxy proxy{&mcpStore};
    std::unique_ptr<HostTools> tools;
    std::unique_ptr<QWidget> window;
};

}  // namespace velto::test
