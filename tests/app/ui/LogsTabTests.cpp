#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "UITestFixture.hpp"
#include "app/ui/FormSection.hpp"
#include "app/ui/LogsTab.hpp"
#include "support/FakeFileManager.hpp"

namespace velto::test {
namespace {

const QString kNoLinesYet = QStringLiteral("(no log lines yet \u2014 Refresh)");

class LogsTabTests : public WindowTest {
protected:
    // Without a runtime the window's own refreshes go nowhere: only the
    // tab's button reads the log, and nothing else writes it meanwhile.
    void openWithoutRuntime() {
        windowState.setSelectedTab(AmbervaleTab::logs);
        openWindow();
    }
    void openWithRuntime() {
        start();
        openWindow();
    }
    QString preview() { return find<QPlainTextEdit>("logs.preview")->toPlainText(); }
    // Presses "Refresh log" and waits for that read to reach the preview.
    QString refresh() {
        auto* tab = find<LogsTab>("logsTab");
        bool read = false;
        auto connection = QObject::connect(tab, &LogsTab::refreshed, [&](const QString&) { read = true; });
        QTest::mouseClick(find<QPushButton>("logs.refresh"), Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return read; }));
        QObject::disconnect(connection);
        return preview();
    }
    void TearDown() override {
        WindowTest::TearDown();
        AmbervaleFileLogger::setFileManagerForTesting(nullptr);
    }
};

TEST_F(LogsTabTests, TheSectionReadsAsWritten) {
    openWithoutRuntime();
    auto* tab = find<LogsTab>("logsTab");
    auto* section = tab->findChild<FormSection*>();
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->footerLabel()->text(),
              "VS Code / Cursor \u201CVelto: Report Error to Mac Ambervale\u201D saves markdown under Logs/reports/.");
    bool header = false;
    for (auto* label : section->findChildren<QLabel*>()) header |= label->text() == "Ambervale log + client reports";
    EXPECT_TRUE(header);

    const struct {
        const char* name;
        const char* text;
    } buttons[] = {{"logs.refresh", "Refresh log"},
                   {"logs.reveal", "Reveal log"},
                   {"logs.clientReports", "Client reports\u2026"}};
    for (const auto& b : buttons) {
        auto* button = find<QPushButton>(b.name);
        EXPECT_EQ(button->text(), b.text);
        EXPECT_EQ(button->accessibleName(), b.text);
    }
    auto* area = find<QPlainTextEdit>("logs.preview");
    EXPECT_EQ(area->placeholderText(), kNoLinesYet);
    EXPECT_GE(area->minimumHeight(), 220);
    EXPECT_TRUE(area->isReadOnly());
    EXPECT_EQ(area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // The preview takes the height the window gives, down to its minimum.
    const int before = area->height();
    window->resize(window->width(), window->minimumHeight());
    ASSERT_TRUE(waitFor([&] { return area->height() < before; }));
    EXPECT_GE(area->height(), 220);
}

TEST_F(LogsTabTests, BothPathsAreShownSelectableAndTheReportsFolderIsMade) {
    openWithoutRuntime();
    auto* logPath = find<QLabel>("logs.logPath");
    auto* reportsPath = find<QLabel>("logs.reportsPath");
    const QString expectedLog = QString::fromStdString((logs / "ambervale.log").string());
    const QString expectedReports = QString::fromStdString((logs / "reports").string());
    ASSERT_TRUE(waitFor([&] { return logPath->text() == expectedLog && reportsPath->text() == expectedReports; }));
    EXPECT_TRUE(std::filesystem::is_directory(logs / "reports"));
    for (QLabel* label : {logPath, reportsPath}) {
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse) << label->objectName().toStdString();
    }
}

TEST_F(LogsTabTests, RefreshShowsTheEndOfTheLogFromAWholeLine) {
    openWithoutRuntime();
    // Until the first read the area is empty and the hint shows.
    EXPECT_TRUE(preview().isEmpty());

    std::string numbered;
    for (int i = 0; numbered.size() < 50000; ++i) numbered += "line " + std::to_string(i) + " of the host's log\n";
    const std::string unbroken(30000, 'x');
    const struct {
        const char* name;
        std::optional<std::string> file;  // none: no log file at all
        std::string shown;
    } cases[] = {
        {"missing", std::nullopt, "(no log yet)"},
        {"empty", std::string(), "(no log yet)"},
        {"500 bytes", std::string(499, 'a') + "\n", std::string(499, 'a') + "\n"},
        {"50000 bytes", numbered, numbered.substr(numbered.find('\n', numbered.size() - 12000) + 1)},
        {"no line feed", unbroken, unbroken.substr(unbroken.size() - 12000)},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(logs / "ambervale.log");
        if (c.file) writeFile(logs / "ambervale.log", *c.file);
        const QString shown = refresh();
        EXPECT_EQ(shown.toStdString(), c.shown) << c.name;
        EXPECT_LE(shown.toUtf8().size(), 12000) << c.name;
        EXPECT_EQ(window->viewState().logPreview, shown) << c.name;
    }
}

// The preview opens at its newest line and follows new lines; once the owner
// scrolls up it stays where they read, until they scroll back to the end.
TEST_F(LogsTabTests, TheNewestLineStaysInViewUntilTheOwnerScrollsUp) {
    openWithoutRuntime();
    auto* bar = find<QPlainTextEdit>("logs.preview")->verticalScrollBar();
    std::string log;
    int written = 0;
    auto grow = [&](int lines) {
        for (int end = written + lines; written < end; ++written) log += "line " + std::to_string(written) + "\n";
        writeFile(logs / "ambervale.log", log);
    };
    auto atEnd = [&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); };

    grow(400);
    EXPECT_TRUE(refresh().endsWith(QStringLiteral("line 399\n")));
    EXPECT_TRUE(waitFor(atEnd)) << bar->value() << " of " << bar->maximum();
    grow(50);
    EXPECT_TRUE(refresh().endsWith(QStringLiteral("line 449\n")));
    EXPECT_TRUE(waitFor(atEnd)) << "new lines are followed: " << bar->value() << " of " << bar->maximum();

    bar->setValue(bar->maximum() / 2);  // the owner scrolls up
    const int reading = bar->value();
    grow(50);
    EXPECT_TRUE(refresh().endsWith(QStringLiteral("line 499\n")));
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), reading) << "the view stays where the owner reads";

    bar->setValue(bar->maximum());  // and back to the end
    grow(50);
    EXPECT_TRUE(refresh().endsWith(QStringLiteral("line 549\n")));
    EXPECT_TRUE(waitFor(atEnd)) << "followed again: " << bar->value() << " of " << bar->maximum();
}

TEST_F(LogsTabTests, ChoosingTheTabShowsTheWindowsOwnRead) {
    openWithRuntime();
    AmbervaleFileLogger::logLineSync("a line the tab shows", "test");
    windowState.setSelectedTab(AmbervaleTab::logs);
    ASSERT_TRUE(waitFor([&] { return preview().contains("a line the tab shows"); }));
}

TEST_F(LogsTabTests, RevealButtonsAskTheFileManagerForTheFileAndTheFolder) {
    auto files = std::make_shared<FakeFileManager>();
    AmbervaleFileLogger::setFileManagerForTesting(files);
    openWithRuntime();
    windowState.setSelectedTab(AmbervaleTab::logs);
    QTest::mouseClick(find<QPushButton>("logs.reveal"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return files->revealed().size() == 1; }));
    QTest::mouseClick(find<QPushButton>("logs.clientReports"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return files->revealed().size() == 2; }));
    EXPECT_EQ(files->revealed()[0], logs / "ambervale.log");
    EXPECT_EQ(files->revealed()[1], logs / "reports");
}

}  // namespace
}  // namespace velto::test
