// Pictures of the window and the tray menu as the X server shows them, in
// scripted states, kept in <build>/ui-screens for people to look at. Each
// picture is also checked: its size, that it is not blank, that the selected
// tab carries the accent, and the texts the state shows.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "UITestFixture.hpp"
#include "app/ui/AccentTint.hpp"
#include "app/ui/AmbervaleContentView.hpp"
#include "app/ui/AmbervaleGlobalPrompts.hpp"
#include "app/ui/AmbervaleMenuBarContent.hpp"
#include "app/ui/AmbervaleSymbol.hpp"
#include "app/ui/AmbervaleTabBar.hpp"
#include "app/ui/AmbervaleTabButton.hpp"

namespace velto::test {
namespace {

// Antialiased text and symbols alone give dozens of shades; a picture with
// this few is a blank or a single filled rectangle.
constexpr int kLeastDistinctColours = 16;

std::filesystem::path screensFolder() {
    const auto folder = std::filesystem::path(VELTO_BINARY_DIR) / "ui-screens";
    std::filesystem::create_directories(folder);
    return folder;
}

int distinctColours(const QImage& image) {
    std::unordered_set<QRgb> seen;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) seen.insert(line[x] & RGB_MASK);
    }
    return static_cast<int>(seen.size());
}

bool holdsColour(const QImage& image, const QRect& area, QColor colour) {
    const QRect inside = area.intersected(image.rect());
    const QRgb wanted = colour.rgb() & RGB_MASK;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if ((line[x] & RGB_MASK) == wanted) return true;
        }
    }
    return false;
}

bool isGreen(const QColor& c) { return c.green() > c.red() + 60 && c.green() > c.blue() + 60; }

QRect globalRect(const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

std::vector<QString> buttonTexts(const QMessageBox* box) {
    std::vector<QString> texts;
    for (QAbstractButton* button : box->buttons()) texts.push_back(button->text());
    std::sort(texts.begin(), texts.end());
    return texts;
}

class UIScreenshots : public WindowTest {
protected:

    // What the X server shows in `area` (global coordinates), after every
    // given widget has painted: the paint and the read travel on the same
    // connection to the server, so the read sees the paint.
    static QImage grab(const QRect& area, std::initializer_list<QWidget*> painted) {
        for (QWidget* widget : painted) widget->repaint();
        QScreen* screen = QGuiApplication::primaryScreen();
        const QPixmap pixels = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        return pixels.toImage().convertToFormat(QImage::Format_RGB32);
    }

    // Saves the picture and checks what every picture must be.
    static void keep(const QImage& image, const QRect& area, const std::string& name) {
        const auto path = screensFolder() / (name + ".png");
        EXPECT_TRUE(image.save(QString::fromStdString(path.string()), "PNG")) << path;
        const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
        EXPECT_EQ(image.size(), area.size() * ratio) << name;
        EXPECT_GT(distinctColours(image), kLeastDistinctColours) << name;
    }

    // The selected tab's button, in a picture that starts at `origin`,
    // shows the accent (its title, symbol and underline).
    void expectAccentOnSelectedTab(const QImage& image, const QPoint& origin, const std::string& name) {
        const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
        const QRect button = globalRect(window->tabBar()->button(windowState.selectedTab())).translated(-origin);
        const QRect scaled(button.topLeft() * ratio, button.size() * ratio);
        EXPECT_TRUE(holdsColour(image, scaled, accentTint())) << name;
        // Nowhere else in the bar: only the selected tab is tinted.
        const QRect bar = globalRect(window->tabBar()).translated(-origin);
        QImage rest = image.copy(QRect(bar.topLeft() * ratio, bar.size() * ratio));
        QPainter(&rest).fillRect(QRect((button.topLeft() - bar.topLeft()) * ratio, scaled.size()), Qt::black);
        EXPECT_FALSE(holdsColour(rest, rest.rect(), accentTint())) << name;
    }

    // The window alone, at the selected tab.
    QImage shootWindow(const std::string& name) {
        const QRect area = globalRect(window.get());
        const QImage image = grab(area, {window.get()});
        keep(image, area, name);
        expectAccentOnSelectedTab(image, area.topLeft(), name);
        return image;
    }

    QString label(const char* name) { return find<QLabel>(name)->text(); }

    QMessageBox* alert(const char* name) {
        auto* box = window->findChild<QMessageBox*>(QString::fromLatin1(name));
        return box && box->isVisible() ? box : nullptr;
    }

    ChildProcess holder;
};

TEST_F(UIScreenshots, EveryTabAsTheBarSelectsIt) {
    open();
    for (AmbervaleTab tab : AmbervaleTabs::allCases) {
        const std::string id = AmbervaleTabs::id(tab);
        QTest::mouseClick(window->tabBar()->button(tab), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return window->currentPage() == window->page(tab); })) << id;
        ASSERT_TRUE(waitFor([&] { return window->currentPage()->isVisible(); })) << id;
        shootWindow("tab-" + id);
        auto* button = window->tabBar()->button(tab);
        EXPECT_TRUE(button->isChecked()) << id;
        EXPECT_EQ(button->text().toStdString(), AmbervaleTabs::title(tab));
        EXPECT_EQ(window->windowTitle(), "Velto Mac Ambervale");
    }
}

TEST_F(UIScreenshots, ConnectionNotAcceptingThenAccepting) {
    open();
    const QImage notAccepting = shootWindow("connection-not-accepting");
    EXPECT_EQ(label("connection.headline"), "Not accepting");
    EXPECT_EQ(label("connection.statusText"), "Stopped");
    EXPECT_EQ(find<QPushButton>("connection.startStop")->text(), "Start Accepting");
    EXPECT_FALSE(find("connection.shortestPath")->isVisibleTo(window.get()));
    EXPECT_TRUE(find("connection.signInHint")->isVisibleTo(window.get()));

    find<QPushButton>("connection.startStop")->click();
    ASSERT_TRUE(waitFor([&] { return label("connection.headline") == "Accepting connections"; }));
    const QImage accepting = shootWindow("connection-accepting");
    EXPECT_EQ(find<QPushButton>("connection.startStop")->text(), "Stop");
    EXPECT_EQ(label("connection.shortestPath"), "LAN \u00B7 192.168.1.20");
    EXPECT_EQ(label("connection.currentPIN").toStdString(), bridge->snapshot().pairingPIN);
    // The dot in the middle of the status row turned green.
    const QPoint dot = globalRect(find("connection.statusDot")).center() - globalRect(window.get()).topLeft();
    EXPECT_TRUE(isGreen(accepting.pixelColor(dot))) << accepting.pixelColor(dot).name().toStdString();
    EXPECT_FALSE(isGreen(notAccepting.pixelColor(dot))) << notAccepting.pixelColor(dot).name().toStdString();
}

// One scripted alert: what raises it, and what it then says.
struct AlertCase {
    const char* name;  // the box's object name
    std::function<void(UIScreenshots&)> raise;
    QString title;
    QString message;  // contained in the box's message
    std::vector<QString> buttons;
};

class UIScreenshotsOfAlerts : public UIScreenshots, public ::testing::WithParamInterface<AlertCase> {
public:
    void raisePortConflict() {
        ASSERT_GT(holder.pid(), 0);
        holdPort(27821, holder.pid(), "python3", ::getpid(), [this] { return holder.alive(); });
        bridge->spawn([](std::shared_ptr<AmbervaleRuntime> r) -> boost::asio::awaitable<void> {
            co_await r->startAccepting();
        });
    }
    void set(std::function<void(AmbervaleRuntime&)> change) { onActorDo(change); }
    pid_t holderPID() { return holder.pid(); }
};

TEST_P(UIScreenshotsOfAlerts, TheWindowWithItsAlert) {
    const AlertCase& c = GetParam();
    open();
    c.raise(*this);
    ASSERT_TRUE(waitFor([&] { return alert(c.name) != nullptr; })) << c.name;
    QMessageBox* box = alert(c.name);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box, kPatience));

    QString message = c.message;
    message.replace(QStringLiteral("%PID"), QString::number(holderPID()));
    EXPECT_EQ(box->text(), c.title);
    EXPECT_TRUE(box->informativeText().contains(message)) << box->informativeText().toStdString();
    std::vector<QString> expected = c.buttons;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(buttonTexts(box), expected);

    const QRect area = globalRect(window.get()).united(globalRect(box));
    const QImage image = grab(area, {window.get(), box});
    keep(image, area, std::string("alert-") + (c.name + std::strlen("alert.")));
    expectAccentOnSelectedTab(image, area.topLeft(), c.name);
    // The box is drawn over the window, not beside an empty one.
    const QImage boxPixels = image.copy(globalRect(box).translated(-area.topLeft()));
    EXPECT_GT(distinctColours(boxPixels), kLeastDistinctColours);
}

INSTANTIATE_TEST_SUITE_P(
    EachAlert, UIScreenshotsOfAlerts,
    ::testing::Values(
        AlertCase{"alert.portConflict",
                  [](UIScreenshots& t) { static_cast<UIScreenshotsOfAlerts&>(t).raisePortConflict(); },
                  QStringLiteral("Port in use"), QStringLiteral("python3 (pid %PID) on :27821"),
                  {QStringLiteral("Stop and continue"), QStringLiteral("Cancel")}},
        AlertCase{"alert.updateProgress",
                  [](UIScreenshots& t) {
                      static_cast<UIScreenshotsOfAlerts&>(t).set(
                          [](AmbervaleRuntime& r) { r.updateProgress.set("Baixando 2.0 (build 412)\u2026"); });
                  },
                  QStringLiteral("Atualizando"), QStringLiteral("Baixando 2.0 (build 412)\u2026"),
                  {QStringLiteral("OK")}},
        AlertCase{"alert.update",
                  [](UIScreenshots& t) {
                      static_cast<UIScreenshotsOfAlerts&>(t).set([](AmbervaleRuntime& r) {
                          r.updatePrompt.set(AmbervaleUpdatePrompt{"2.0", "412", "Faster.", "https://example.com/d"});
                      });
                  },
                  QStringLiteral("Update available \u2014 2.0 (412)"), QStringLiteral("Faster."),
                  {QStringLiteral("Install and restart"), QStringLiteral("Download only"), QStringLiteral("Later"),
                   QStringLiteral("Skip this version")}},
        AlertCase{"alert.proxyHelper",
                  [](UIScreenshots& t) {
                      static_cast<UIScreenshotsOfAlerts&>(t).set([](AmbervaleRuntime& r) {
                          r.proxyHelperPrompt.set(ProxyHelperApprovalPrompt{"prompt-1", false});
                      });
                  },
                  QStringLiteral("Allow the system proxy helper"),
                  QString::fromStdString(ProxyHelperApprovalPrompt{"prompt-1", false}.message()),
                  {QStringLiteral("Copy Approval Command"), QStringLiteral("Not now")}}),
    [](const ::testing::TestParamInfo<AlertCase>& info) {
        std::string name = info.param.name + std::strlen("alert.");
        return name;
    });

// A tray of its own on the test's display, ended with the test.
class Trayer {
public:
    Trayer() {
        const char* argv[] = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                              "--height", "32", "--SetDockType", "true", nullptr};
        if (::posix_spawnp(&pid_, "trayer", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    }
    ~Trayer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST_F(UIScreenshots, TheTrayMenuOpenUnderTrayer) {
    for (const char* tool : {"trayer", "xdotool"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " missing";
    }
    start();
    Trayer trayer;
    ASSERT_TRUE(trayer.started());
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

    AmbervaleMenuBarContent content(*bridge, windowState, [] {});
    QSystemTrayIcon tray(AmbervaleSymbol::icon("laptopcomputer.and.iphone", Qt::black));
    tray.setToolTip(QStringLiteral("Velto Ambervale"));
    tray.setContextMenu(content.menu());
    tray.show();
    // Embedded and placed by the tray, which keeps its icons at the screen's right.
    ASSERT_TRUE(waitFor([&] { return tray.geometry().isValid() && tray.geometry().x() > 0; }));

    // The tray grows as it takes the icon in and may move it meanwhile: a
    // click at a place read too early lands beside it. The pointer is moved
    // to the icon until Qt has seen it enter the icon's own window.
    QWidget* icon = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->inherits("QSystemTrayIconSys") && widget->isVisible()) icon = widget;
        }
        return icon != nullptr;
    }));
    ASSERT_TRUE(waitFor([&] {
        const QPoint centre = tray.geometry().center();
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                                      QString::number(centre.x()), QString::number(centre.y())});
        return icon->underMouse();
    })) << "the pointer never entered the tray icon";
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("3")}), 0);
    QMenu* menu = content.menu();
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, kPatience));

    const QRect area = globalRect(menu).united(tray.geometry());
    const QImage image = grab(area, {menu});
    keep(image, area, "tray-menu");
    const QImage menuPixels = image.copy(globalRect(menu).translated(-area.topLeft()));
    EXPECT_GT(distinctColours(menuPixels), kLeastDistinctColours);

    std::vector<QString> shown;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) shown.push_back(action->text());
    }
    const std::vector<QString> expected{QStringLiteral("Open Ambervale\u2026"),
                                        QStringLiteral("Accept Connections"),
                                        QStringLiteral("PIN ") + QString::fromStdString(bridge->snapshot().pairingPIN),
                                        QStringLiteral("Stopped"),
                                        QStringLiteral("Account optional (LAN works offline)"),
                                        QStringLiteral("Open at Login"),
                                        QStringLiteral("Start accepting on launch"),
                                        QStringLiteral("Quit")};
    EXPECT_EQ(shown, expected);
    menu->hide();
}

}  // namespace
}  // namespace velto::test
