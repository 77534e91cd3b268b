// "Refresh log" on the Logs tab against the least the same result costs: the
// last 12000 bytes of the same log read with one pread into a bare
// QPlainTextEdit. The log starts at 2 MB and grows before every round, so
// each refresh has new text to show. Both sides end when the text is painted.
// Prints the median of each and the ratio ours/anchor (goal <= 1.5).
//
//   log_refresh_bench [rounds]   (default 200; on a display, with the
//                                 log under $XDG_DATA_HOME)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "app/ui/AmbervaleContentView.hpp"
#include "app/ui/AmbervaleWindowState.hpp"
#include "app/ui/LogsTab.hpp"
#include "app/ui/RuntimeBridge.hpp"

namespace {

using namespace velto;

constexpr std::size_t kStartBytes = 2'000'000;
constexpr std::size_t kGrowthBytes = 2'000;

// Runs the event loop until `done` holds; false after `limitMs`.
template <class Condition>
bool spinUntil(Condition done, qint64 limitMs) {
    QElapsedTimer clock;
    clock.start();
    QTimer wake;  // so that the limit is looked at even when nothing happens
    wake.start(50);
    while (!done()) {
        if (clock.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool exposed(QWidget* widget) { return widget->windowHandle() && widget->windowHandle()->isExposed(); }

void append(const std::string& path, std::size_t bytes, int& line) {
    std::ofstream log(path, std::ios::app | std::ios::binary);
    std::string chunk;
    while (chunk.size() < bytes) {
        chunk += "2026-12-14T08:00:00Z [bench] line " + std::to_string(line++) + " of a log that keeps growing\n";
    }
    log << chunk;
}

// The anchor: the last bytes of the file into the editor, as plainly as it gets.
void anchorRefresh(const std::string& path, QPlainTextEdit& editor) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    ::fstat(fd, &info);
    const off_t size = info.st_size;
    const off_t tail = static_cast<off_t>(LogsTab::kTailBytes);
    const off_t offset = size > tail ? size - tail : 0;
    std::string bytes(static_cast<std::size_t>(size - offset), '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), offset);
    ::close(fd);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    editor.setPlainText(QString::fromUtf8(bytes));
    editor.viewport()->repaint();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::string path = AmbervaleFileLogger::logFileURL().string();
    std::remove(path.c_str());
    int line = 0;
    append(path, kStartBytes, line);

    // The window as the host shows it, its Logs tab selected; no runtime is
    // needed for the log's own read.
    MainActor actor;
    actor.start();
    RuntimeBridge bridge(actor);
    AmbervaleWindowState windowState;
    auto* window = new AmbervaleContentView(bridge, windowState, ProjectsFolderChoice{});
    windowState.setSelectedTab(AmbervaleTab::logs);
    window->show();
    QPlainTextEdit anchor;
    anchor.resize(640, 400);
    anchor.show();
    if (!spinUntil([&] { return exposed(window) && exposed(&anchor); }, 10000)) {
        std::fputs("the windows were not exposed\n", stderr);
        return 1;
    }
    auto* tab = window->findChild<LogsTab*>();
    auto* refresh = window->findChild<QPushButton*>(QStringLiteral("logs.refresh"));
    auto* preview = window->findChild<QPlainTextEdit*>(QStringLiteral("logs.preview"));
    bool read = false;
    QObject::connect(tab, &LogsTab::refreshed, [&](const QString&) {
        preview->viewport()->repaint();
        read = true;
    });

    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        append(path, kGrowthBytes, line);
        QElapsedTimer clock;
        clock.start();
        read = false;
        refresh->click();
        if (!spinUntil([&] { return read; }, 10000)) {
            std::fputs("a refresh never arrived\n", stderr);
            return 1;
        }
        ours.push_back(clock.nsecsElapsed() / 1e6);

        append(path, kGrowthBytes, line);
        clock.restart();
        anchorRefresh(path, anchor);
        theirs.push_back(clock.nsecsElapsed() / 1e6);
    }
    const double ourMedian = median(ours), theirMedian = median(theirs);
    std::printf("log refresh, %d rounds on a log from 2 MB growing %zu bytes a round\n", rounds, kGrowthBytes);
    std::printf("  Refresh log (Logs tab)           median %.3f ms\n", ourMedian);
    std::printf("  pread + bare QPlainTextEdit      median %.3f ms\n", theirMedian);
    std::printf("  ratio ours/anchor %.2f (goal <= 1.5)\n", ourMedian / theirMedian);
    delete window;
    actor.stop();
    return 0;
}
