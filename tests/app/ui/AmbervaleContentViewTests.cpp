#include <gtest/gtest.h>

#include <QAction>
#include <QMessageBox>
#include <QPushButton>

#include "UITestFixture.hpp"
#include "app/ui/AmbervaleContentView.hpp"
#include "app/ui/AmbervaleGlobalPrompts.hpp"
#include "app/ui/AmbervaleTabBar.hpp"
#include "app/ui/AmbervaleTabButton.hpp"

namespace velto::test {
namespace {

class AmbervaleContentViewTests : public UITest {
protected:
    void open() {
        start();
        window = std::make_unique<AmbervaleContentView>(*bridge, windowState, folderChoice);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    QMessageBox* alert(const char* name) {
        auto* box = window->findChild<QMessageBox*>(QString::fromLatin1(name));
        return box && box->isVisible() ? box : nullptr;
    }
    void TearDown() override { window.reset(); }

    std::unique_ptr<AmbervaleContentView> window;
};

TEST_F(AmbervaleContentViewTests, TheWindowIsTheOneTheAppLooksFor) {
    open();
    EXPECT_EQ(window->objectName(), "ambervale-settings");
    EXPECT_EQ(window->windowTitle(), "Velto Mac Ambervale");
    EXPECT_EQ(window->minimumSize(), QSize(640, 560));
    EXPECT_EQ(window->size(), QSize(680, 640));
    EXPECT_TRUE(window->testAttribute(Qt::WA_DeleteOnClose));
}

TEST_F(AmbervaleContentViewTests, CtrlCommaLandsOnSettings) {
    open();
    windowState.setSelectedTab(AmbervaleTab::network);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_EQ(window->settingsAction()->text(), "Ambervale Settings\u2026");
    QTest::keyClick(window.get(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(windowState.selectedTab(), AmbervaleTab::settings);
    EXPECT_EQ(window->currentPage(), window->page(AmbervaleTab::settings));
    EXPECT_TRUE(window->tabBar()->button(AmbervaleTab::settings)->isChecked());
    EXPECT_FALSE(window->tabBar()->button(AmbervaleTab::network)->isChecked());
}

TEST_F(AmbervaleContentViewTests, TheTabBarSelectsThroughTheWindowState) {
    open();
    for (AmbervaleTab tab : AmbervaleTabs::allCases) {
        auto* button = window->tabBar()->button(tab);
        EXPECT_EQ(button->accessibleName().toStdString(), AmbervaleTabs::title(tab));
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(windowState.selectedTab(), tab);
        EXPECT_EQ(window->currentPage(), window->page(tab));
        int checked = 0;
        for (AmbervaleTab other : AmbervaleTabs::allCases) checked += window->tabBar()->button(other)->isChecked();
        EXPECT_EQ(checked, 1);
    }
}

TEST_F(AmbervaleContentViewTests, ChoosingTheLogsTabReadsTheLogAgain) {
    open();
    AmbervaleFileLogger::logLineSync("a line for the preview", "test");
    int reads = 0;
    QObject::connect(window.get(), &AmbervaleContentView::logPreviewChanged, [&](const QString&) { ++reads; });
    windowState.setSelectedTab(AmbervaleTab::logs);
    ASSERT_TRUE(waitFor([&] { return reads > 0 && window->viewState().logPreview.contains("a line for the preview"); }));
}

// The holder stands for someone else's process on the agent port.
class PortConflictAlertTests : public AmbervaleContentViewTests {
protected:
    void raise() {
        ASSERT_GT(holder.pid(), 0);
        holdPort(27821, holder.pid(), "python3", ::getpid(), [&] { return holder.alive(); });
        open();
        bridge->spawn([](std::shared_ptr<AmbervaleRuntime> r) -> boost::asio::awaitable<void> {
            co_await r->startAccepting();
        });
        ASSERT_TRUE(waitFor([&] { return alert("alert.portConflict") != nullptr; }));
    }
    ChildProcess holder;
};

TEST_F(PortConflictAlertTests, CancelIsTheDefaultAndEscapeKeepsTheHolder) {
    raise();
    QMessageBox* box = alert("alert.portConflict");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), "Port in use");
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("python3 (pid %1) on :27821").arg(holder.pid())));
    EXPECT_EQ(box->defaultButton()->text(), "Cancel");
    QTest::keyClick(box, Qt::Key_Escape);
    ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot& s) { return !s.portConflictPrompt; }));
    ASSERT_TRUE(settle([](AmbervaleRuntime& r) { return !r.wantAccepting() || !r.isRunning.value(); }));
    EXPECT_TRUE(holder.alive());
    EXPECT_FALSE(bridge->snapshot().isRunning);
    EXPECT_EQ(alert("alert.portConflict"), nullptr);
}

TEST_F(PortConflictAlertTests, StopAndContinueCountsBeforeTheClosing) {
    raise();
    auto* stop = alert("alert.portConflict")->findChild<QPushButton*>(QStringLiteral("alert.stopAndContinue"));
    ASSERT_NE(stop, nullptr);
    stop->click();
    // Had the closing's "no" come first, the start would have been cancelled.
    ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot& s) { return s.isRunning; }));
    EXPECT_FALSE(holder.alive());
    EXPECT_EQ(alert("alert.portConflict"), nullptr);
}

TEST_F(AmbervaleContentViewTests, AnAlertTheRuntimeWithdrawsClosesWithoutAnAnswer) {
    open();
    onActorDo([](AmbervaleRuntime& r) { r.updateProgress.set("Baixando 2.0 (build 412)\u2026"); });
    ASSERT_TRUE(waitFor([&] { return alert("alert.updateProgress") != nullptr; }));
    EXPECT_EQ(alert("alert.updateProgress")->informativeText(), "Baixando 2.0 (build 412)\u2026");
    // A newer line replaces the text in the same box.
    onActorDo([](AmbervaleRuntime& r) { r.updateError.set("download failed"); });
    ASSERT_TRUE(waitFor([&] {
        auto* box = alert("alert.updateProgress");
        return box && box->informativeText() == "download failed";
    }));
    // Withdrawn by the runtime: the box goes, and the other value is left alone.
    onActorDo([](AmbervaleRuntime& r) {
        r.updateError.set(std::nullopt);
        r.updateProgress.set(std::nullopt);
        r.updatePrompt.set(AmbervaleUpdatePrompt{"2.0", "412", "Faster.", "https://example.com/d"});
    });
    ASSERT_TRUE(waitFor([&] { return alert("alert.update") != nullptr; }));
    EXPECT_EQ(alert("alert.updateProgress"), nullptr);
    EXPECT_EQ(alert("alert.update")->text(), "Update available \u2014 2.0 (412)");
    // "Skip this version" still finds the build: its call precedes the closing's.
    alert("alert.update")->findChild<QPushButton*>(QStringLiteral("alert.skipThisVersion"))->click();
    ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot& s) { return !s.updatePrompt; }));
    EXPECT_EQ(defaults->value("ambervaleUpdate.skippedBuild"), Json(412));
    EXPECT_EQ(alert("alert.update"), nullptr);
}

}  // namespace
}  // namespace velto::test
