// How long selecting the Scripts, MCP and Skills tabs takes until their
// lists are painted (2000 scripts, 500 MCP servers, 2000 skill packs), next
// to a bare QListView showing the same texts from a string model, the
// outside anchor; the goal is at most 3 times the anchor. The longest pause
// of the event loop during the tab's run is printed too. Needs a display
// (run under xvfb-run); stores are written to a temporary folder first.

#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListView>
#include <QStringListModel>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "app/ui/HostToolStores.hpp"
#include "app/ui/HostTools.hpp"
#include "app/ui/MCPTab.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "app/ui/ScriptsTab.hpp"
#include "app/ui/SkillsTab.hpp"
#include "app/ui/ToolRowModel.hpp"
#include "app/ui/ToolTabFrame.hpp"
#include "support/FakeSecretStore.hpp"

namespace {

using namespace velto;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

// Quits `loop` at the first paint of `viewport` once `ready` holds.
class PaintWatch : public QObject {
public:
    PaintWatch(QWidget* viewport, std::function<bool()> ready, QEventLoop& loop)
        : ready_(std::move(ready)), loop_(loop) {
        viewport->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && ready_()) loop_.quit();
        return false;
    }

private:
    std::function<bool()> ready_;
    QEventLoop& loop_;
};

// The longest gap between ticks of a 5 ms timer while it lives.
struct GapMeter {
    GapMeter() {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            longest = std::max(longest, now - last);
            last = now;
        });
        timer.start();
    }
    QTimer timer;
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
};

struct Run {
    double milliseconds = 0;
    double longestGap = 0;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Shows `content` in a window and waits until `list` has painted its rows.
Run showUntilPainted(QWidget* content, QListView* list, std::function<bool()> ready) {
    QWidget window;
    window.resize(720, 760);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(content);
    QEventLoop loop;
    PaintWatch watch(list->viewport(), std::move(ready), loop);
    GapMeter gaps;
    const auto start = Clock::now();
    window.show();
    loop.exec();
    Run run{ms(Clock::now() - start), ms(gaps.longest)};
    window.hide();
    return run;
}

Run bareList(const QStringList& texts) {
    auto* list = new QListView;
    auto* model = new QStringListModel(list);
    list->setModel(model);
    // The anchor fills its model from the same texts when shown, as the tab does.
    QTimer::singleShot(0, list, [model, texts] { model->setStringList(texts); });
    return showUntilPainted(list, list, [model] { return model->rowCount() > 0; });
}

template <class Make>
Run tab(Make make) {
    auto* made = make();
    ToolTabFrame* frame = made->frame();
    return showUntilPainted(made, frame->list(), [frame] { return frame->model()->rowCount() > 0; });
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void compare(const char* title, std::size_t count, const std::function<Run()>& measured,
             const std::function<Run()>& anchor) {
    std::vector<double> ours, theirs, gaps;
    for (int i = 0; i < kRounds; ++i) {
        const Run a = measured();
        ours.push_back(a.milliseconds);
        gaps.push_back(a.longestGap);
        theirs.push_back(anchor().milliseconds);
    }
    const double ratio = median(ours) / median(theirs);
    std::printf("%-7s %5zu rows: tab %7.1f ms, bare QListView %7.1f ms, ratio %.2f (goal <= 3) %s, "
                "longest event-loop gap %.1f ms\n",
                title, count, median(ours), median(theirs), ratio, ratio <= 3.0 ? "ok" : "SLOW",
                *std::max_element(gaps.begin(), gaps.end()));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    char pattern[] = "/tmp/tool-lists-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path folder = pattern;
    for (const char* name : {"Scripts", "MCP", "Skills", "pack"}) std::filesystem::create_directories(folder / name);
    std::ofstream(folder / "pack" / "SKILL.md") << "# Pack\nA skill pack for the benchmark.\n";

    FakeSecretStore secrets;
    ScriptsStore scripts(folder / "Scripts");
    HostMCPServerStore servers(folder / "MCP", secrets);
    HostSkillsStore skills(folder / "Skills");
    QStringList scriptTexts, serverTexts, skillTexts;
    for (int i = 0; i < 2000; ++i) {
        auto script = ScriptsTab::scriptForFile(QStringLiteral("/home/me/Projects/script-%1.command").arg(i));
        script.purpose = "Does task " + std::to_string(i);
        scripts.save(script, std::nullopt);
        scriptTexts << QString::fromStdString(script.name + "\n" + script.purpose + "\n" + script.path);
        auto pack = SkillsTab::packForFolder(QString::fromStdString((folder / "pack").string()));
        pack.name = "pack-" + std::to_string(i);
        skills.save(pack);
        skillTexts << QString::fromStdString(pack.name + "\nA skill pack for the benchmark.\n" + pack.path);
    }
    for (int i = 0; i < 500; ++i) {
        auto server = MCPTab::newServer();
        server.name = "server-" + std::to_string(i);
        server.command = "npx";
        server.args = {"-y", "@example/server-" + std::to_string(i)};
        servers.save(server, std::nullopt);
        serverTexts << QString::fromStdString(server.name + "\nnpx -y @example/server-" + std::to_string(i));
    }

    MainActor actor;
    actor.start();
    {
        RuntimeBridge bridge(actor);
        HostToolServices services;
        services.scripts = [&]() -> ScriptsStore& { return scripts; };
        services.mcpServers = [&]() -> HostMCPServerStore& { return servers; };
        services.skills = [&]() -> HostSkillsStore& { return skills; };
        services.runner = std::make_shared<ScriptsRunner>();
        services.projectsRoot = [folder] { return folder; };
        HostTools tools(services);

        compare("Scripts", 2000, [&] { return tab([&] { return new ScriptsTab(bridge, tools); }); },
                [&] { return bareList(scriptTexts); });
        compare("MCP", 500, [&] { return tab([&] { return new MCPTab(bridge, tools); }); },
                [&] { return bareList(serverTexts); });
        compare("Skills", 2000, [&] { return tab([&] { return new SkillsTab(tools); }); },
                [&] { return bareList(skillTexts); });
    }
    actor.stop();
    std::filesystem::remove_all(folder);
    return 0;
}
