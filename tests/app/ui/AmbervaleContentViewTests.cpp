#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QWindow>

#include <functional>
#include <optional>
#include <string>

#include "UITestFixture.hpp"
#include "app/ui/AmbervaleContentView.hpp"
#include "app/ui/AmbervaleGlobalPrompts.hpp"
#include "app/ui/AmbervaleTabBar.hpp"
#include "app/ui/AmbervaleTabButton.hpp"
#include "app/ui/ConnectionTab.hpp"
#include "support/FakeProxyHelperApproval.hpp"

namespace velto::test {
namespace {

class AmbervaleContentViewTests : public WindowTest {
protected:
    QMessageBox* alert(const char* name) {
        auto* box = window->findChild<QMessageBox*>(QString::fromLatin1(name));
        return box && box->isVisible() ? box : nullptr;
    }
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
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kPatience));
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

// The selected tab is built as the window is shown, not when it is made,
// and is there, visible, by the time the window's first expose is handled.
TEST_F(AmbervaleContentViewTests, TheSelectedTabIsBuiltOnShowingAndIsInTheFirstFrame) {
    start();
    window = std::make_unique<AmbervaleContentView>(*bridge, windowState, folderChoice);
    EXPECT_EQ(window->connectionTab(), nullptr);
    window->winId();
    struct FirstExpose : QObject {
        AmbervaleContentView* view = nullptr;
        std::optional<bool> tabShown;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Expose && !tabShown) {
                tabShown = view->connectionTab() && view->connectionTab()->isVisibleTo(view);
            }
            return false;
        }
    } probe;
    probe.view = window.get();
    window->windowHandle()->installEventFilter(&probe);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kPatience));
    window->windowHandle()->removeEventFilter(&probe);
    ASSERT_TRUE(probe.tabShown.has_value());
    EXPECT_TRUE(*probe.tabShown);
    EXPECT_EQ(window->page(AmbervaleTab::connection)->findChild<ConnectionTab*>(QStringLiteral("connectionTab")),
              window->connectionTab());
}

TEST_F(AmbervaleContentViewTests, OnlyTheShownTabIsBuiltUntilAnotherIsChosen) {
    windowState.setSelectedTab(AmbervaleTab::network);
    open();
    EXPECT_NE(window->findChild<QWidget*>(QStringLiteral("networkTab")), nullptr);
    for (const char* name : {"connectionTab", "settingsTab", "accountTab", "logsTab"}) {
        EXPECT_EQ(window->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    }
    EXPECT_EQ(window->connectionTab(), nullptr);
    // Return belongs to the Connection tab's button, which does not exist yet.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kPatience));
    QTest::keyClick(window.get(), Qt::Key_Return);
    windowState.setSelectedTab(AmbervaleTab::connection);
    ASSERT_NE(window->connectionTab(), nullptr);
    EXPECT_EQ(window->page(AmbervaleTab::connection)->findChild<ConnectionTab*>(QStringLiteral("connectionTab")),
              window->connectionTab());
}

// Tabs built after values changed show the runtime as it is then, not as it
// was when the window opened.
TEST_F(AmbervaleContentViewTests, TabsBuiltLaterShowTheCurrentValues) {
    const struct {
        AmbervaleTab tab;
        std::function<void(AmbervaleRuntime&)> change;
        std::function<bool(const RuntimeSnapshot&)> arrived;
        std::function<bool(AmbervaleContentView&)> shows;
    } cases[] = {
        {AmbervaleTab::connection, [](AmbervaleRuntime& r) { r.statusText.set("Held by a test"); },
         [](const RuntimeSnapshot& s) { return s.statusText == "Held by a test"; },
         [](AmbervaleContentView& w) {
             return w.findChild<QLabel*>(QStringLiteral("connection.statusText"))->text() == "Held by a test";
         }},
        {AmbervaleTab::network, [](AmbervaleRuntime& r) { r.agentPort.set(40123); },
         [](const RuntimeSnapshot& s) { return s.agentPort == 40123; },
         [](AmbervaleContentView& w) {
             return w.findChild<QLineEdit*>(QStringLiteral("network.agentPort"))->text() == "40123";
         }},
        {AmbervaleTab::settings, [](AmbervaleRuntime& r) { r.autoStartAccepting.set(true); },
         [](const RuntimeSnapshot& s) { return s.autoStartAccepting; },
         [](AmbervaleContentView& w) {
             return w.findChild<QCheckBox*>(QStringLiteral("settings.autoStartAccepting"))->isChecked();
         }},
        {AmbervaleTab::account, [](AmbervaleRuntime& r) { r.cloudError.set("Relay refused"); },
         [](const RuntimeSnapshot& s) { return s.cloudError == std::optional<std::string>("Relay refused"); },
         [](AmbervaleContentView& w) {
             auto* error = w.findChild<QLabel*>(QStringLiteral("account.cloudError"));
             return error->text() == "Relay refused" && error->isVisibleTo(&w);
         }},
    };
    windowState.setSelectedTab(AmbervaleTab::logs);
    open();
    for (const auto& c : cases) {
        onActorDo(c.change);
        ASSERT_TRUE(waitForSnapshot(c.arrived)) << AmbervaleTabs::id(c.tab);
    }
    for (const auto& c : cases) {
        windowState.setSelectedTab(c.tab);
        EXPECT_TRUE(c.shows(*window)) << AmbervaleTabs::id(c.tab);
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

TEST_F(AmbervaleContentViewTests, ReturnInATextFieldStaysWithTheFieldAndElsewhereStartsAccepting) {
    open();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kPatience));
    auto* fixedPIN = find<QCheckBox>("connection.fixedPIN");
    fixedPIN->click();
    auto* field = find<QLineEdit>("connection.pinField");
    ASSERT_TRUE(waitFor([&] { return field->isVisibleTo(window.get()); }));
    field->setFocus();
    ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }));

    QSignalSpy returns(field, &QLineEdit::returnPressed);
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(field, key);
    EXPECT_EQ(returns.count(), 2);
    // Anything the shortcut had started would have reached the actor by now.
    onActorDo([](AmbervaleRuntime&) {});
    EXPECT_FALSE(actor.call([&] { return runtime->wantAccepting(); }));

    // Not a text field: Return is the window's again.
    fixedPIN->setFocus();
    ASSERT_TRUE(waitFor([&] { return fixedPIN->hasFocus(); }));
    QTest::keyClick(fixedPIN, Qt::Key_Return);
    ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot& s) { return s.isRunning; }));
    EXPECT_EQ(returns.count(), 2);
}

class ProxyHelperAlertTests : public AmbervaleContentViewTests {
protected:
    void openWithHelper() {
        open([this](AmbervaleRuntimeEnvironment& env) { env.proxyHelper = helper; });
    }
    // The fake's records live on the actor.
    template <class F>
    auto helperRecord(F f) {
        return actor.call([&] { return f(*helper); });
    }
    std::optional<bool> storedDismissal() {
        return actor.call([&] { return defaults->boolean(ProxyHelperApprovalMemory::dismissedKey); });
    }

    std::shared_ptr<FakeProxyHelperApproval> helper = std::make_shared<FakeProxyHelperApproval>();
};

struct ProxyAnswer {
    const char* name;
    std::function<void(QMessageBox*)> answer;
    int settingsOpened;
    // The button's own call, then the closing's, which is always a dismissal.
    int dismissals;
};

TEST_F(ProxyHelperAlertTests, EveryAnswerRunsItsCallThenStoresTheDismissal) {
    const std::vector<ProxyAnswer> answers{
        {"Not now", [](QMessageBox* box) { box->findChild<QPushButton*>(QStringLiteral("alert.notNow"))->click(); },
         0, 2},
        {"Copy Approval Command",
         [](QMessageBox* box) { box->findChild<QPushButton*>(QStringLiteral("alert.openLoginItems"))->click(); }, 1, 1},
        {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, 0, 2},
    };
    openWithHelper();
    int round = 0;
    for (const auto& row : answers) {
        SCOPED_TRACE(row.name);
        const std::string id = "prompt-" + std::to_string(++round);
        onActorDo([&](AmbervaleRuntime& r) {
            defaults->setBool(ProxyHelperApprovalMemory::dismissedKey, false);
            r.proxyHelperPrompt.set(ProxyHelperApprovalPrompt{id, false});
        });
        ASSERT_TRUE(waitFor([&] { return alert("alert.proxyHelper") != nullptr; }));
        QMessageBox* box = alert("alert.proxyHelper");
        EXPECT_EQ(box->text(), "Allow the system proxy helper");
        const int openedBefore = helperRecord([](auto& h) { return h.settingsOpened; });
        const int dismissalsBefore = helperRecord([](auto& h) { return h.dismissals; });

        row.answer(box);
        ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot& s) { return !s.proxyHelperPrompt; }));
        ASSERT_TRUE(waitFor([&] {
            return helperRecord([](auto& h) { return h.dismissals; }) == dismissalsBefore + row.dismissals;
        }));
        EXPECT_EQ(helperRecord([](auto& h) { return h.settingsOpened; }), openedBefore + row.settingsOpened);
        EXPECT_EQ(storedDismissal(), std::optional<bool>(true));
        EXPECT_EQ(alert("alert.proxyHelper"), nullptr);
    }
}

TEST_F(ProxyHelperAlertTests, AWithdrawnPromptStoresNoDismissal) {
    openWithHelper();
    onActorDo([](AmbervaleRuntime& r) { r.proxyHelperPrompt.set(ProxyHelperApprovalPrompt{"p", true}); });
    ASSERT_TRUE(waitFor([&] { return alert("alert.proxyHelper") != nullptr; }));
    EXPECT_EQ(alert("alert.proxyHelper")->text(), "System proxy waiting for the helper");
    onActorDo([](AmbervaleRuntime& r) { r.proxyHelperPrompt.set(std::nullopt); });
    ASSERT_TRUE(waitFor([&] { return alert("alert.proxyHelper") == nullptr; }));
    onActorDo([](AmbervaleRuntime&) {});
    EXPECT_EQ(helperRecord([](auto& h) { return h.dismissals; }), 0);
    EXPECT_NE(storedDismissal(), std::optional<bool>(true));
}

TEST_F(ProxyHelperAlertTests, TheHelperStatusIsReadWhenTheWindowAppearsAndWhenTheAppBecomesActive) {
    start([this](AmbervaleRuntimeEnvironment& env) { env.proxyHelper = helper; });
    // An active profile is published: the window's reads keep that flag.
    onActorDo([](AmbervaleRuntime& r) {
        auto status = r.proxyHelperStatus.value();
        status.hasActiveProfile = true;
        r.proxyHelperStatus.set(status);
    });
    window = std::make_unique<AmbervaleContentView>(*bridge, windowState, folderChoice);
    onActorDo([](AmbervaleRuntime&) {});
    EXPECT_EQ(helperRecord([](auto& h) { return h.statusReads; }), (std::vector<bool>{true}));

    // The application may be active already from an earlier window: the
    // change is announced as the platform would announce it.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    onActorDo([](AmbervaleRuntime&) {});
    EXPECT_EQ(helperRecord([](auto& h) { return h.statusReads; }), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace velto::test
