#include "app/ui/AmbervaleContentView.hpp"

#include <QAbstractSpinBox>
#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include <xcb/xcb.h>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/AccentTint.hpp"
#include "app/ui/AccountTab.hpp"
#include "app/ui/AmbervaleGlobalPrompts.hpp"
#include "app/ui/AmbervaleTabBar.hpp"
#include "app/ui/AmbervaleWindowState.hpp"
#include "app/ui/ConnectionTab.hpp"
#include "app/ui/LogsTab.hpp"
#include "app/ui/NetworkTab.hpp"
#include "app/ui/HostTools.hpp"
#include "app/ui/MCPTab.hpp"
#include "app/ui/ScriptsTab.hpp"
#include "app/ui/SkillsTab.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "app/ui/SettingsTab.hpp"

namespace velto {
namespace {

constexpr std::size_t kLogPreviewBytes = 12000;

QScrollArea* formPage(AmbervaleTab tab, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName(QStringLiteral("tab.") + QString::fromStdString(AmbervaleTabs::id(tab)) +
                          QStringLiteral(".content"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    return scroll;
}

boost::asio::awaitable<void> refreshPermissions(std::shared_ptr<AmbervaleRuntime> runtime) {
    co_await runtime->refreshPermissions(true);
}
boost::asio::awaitable<void> reloadCloudSession(std::shared_ptr<AmbervaleRuntime> runtime) {
    co_await runtime->reloadCloudSession();
}
boost::asio::awaitable<void> checkForUpdatesQuietly(std::shared_ptr<AmbervaleRuntime> runtime) {
    co_await runtime->checkForUpdates(false);
}
// The runtime publishes what it reads (the alert may close on it); the
// published active-profile flag stays.
boost::asio::awaitable<void> readProxyHelperStatus(std::shared_ptr<AmbervaleRuntime> runtime) {
    co_await runtime->proxyHelperApprovalStatus();
}

bool isReturn(const QEvent* event) {
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// A widget the owner types into, for which Return means "done with this
// text" (a port committed, an address applied, a line broken), never "press
// the window's default button".
bool takesText(const QWidget* widget) {
    if (!widget) return false;
    if (const auto* box = qobject_cast<const QComboBox*>(widget)) return box->isEditable();
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget) ||
           qobject_cast<const QTextEdit*>(widget) || qobject_cast<const QPlainTextEdit*>(widget);
}

}  // namespace

AmbervaleContentView::AmbervaleContentView(RuntimeBridge& bridge, AmbervaleWindowState& windowState,
                                           ProjectsFolderChoice folderChoice, std::function<void()> bringToFront,
                                           QWidget* parent)
    : QWidget(parent),
      bridge_(bridge),
      windowState_(windowState),
      folderChoice_(std::move(folderChoice)),
      bringToFront_(std::move(bringToFront)) {
    setObjectName(QString::fromLatin1(mainWindowID));
    setWindowTitle(QString::fromLatin1(mainWindowTitle));
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(640, 560);
    resize(680, 640);
    QPalette tinted = palette();
    tinted.setColor(QPalette::Highlight, accentTint());
    tinted.setColor(QPalette::Link, accentTint());
    setPalette(tinted);
    if (!bringToFront_) {
        bringToFront_ = [this] {
            setWindowState(QWidget::windowState() & ~Qt::WindowMinimized);
            show();
            raise();
            activateWindow();
        };
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    tabBar_ = new AmbervaleTabBar(windowState_, this);
    column->addWidget(tabBar_);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    pages_ = new QStackedWidget(this);
    column->addWidget(pages_, 1);
    // Every tab has its page from the start (the tab bar and tests point
    // at it); only the selected tab's content is built as the window is
    // shown, the others on their first showing, so the window appears sooner.
    for (AmbervaleTab tab : AmbervaleTabs::allCases) pages_->addWidget(formPage(tab, pages_));
    prompts_ = new AmbervaleGlobalPrompts(bridge_, *this);

    settingsAction_ = new QAction(QStringLiteral("Ambervale Settings\u2026"), this);
    settingsAction_->setObjectName(QStringLiteral("action.settings"));
    settingsAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settingsAction_->setShortcutContext(Qt::WindowShortcut);
    connect(settingsAction_, &QAction::triggered, this,
            [this] { windowState_.showMainWindow(AmbervaleTab::settings, bringToFront_); });
    addAction(settingsAction_);
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, &AmbervaleContentView::triggerDefaultAction);
    }

    connect(&windowState_, &AmbervaleWindowState::selectedTabChanged, this, &AmbervaleContentView::showTab);
    connect(&bridge_, &RuntimeBridge::snapshotChanged, this, &AmbervaleContentView::showSnapshot);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) becameActive();
    });
    pages_->setCurrentIndex(static_cast<int>(windowState_.selectedTab()));
    appear();
}

// The selected tab's content is built once the window has asked to be
// mapped: the window manager maps and frames it while this thread builds,
// and the first expose is handled after the build, so the first paint
// already has the content.
void AmbervaleContentView::setVisible(bool visible) {
    QWidget::setVisible(visible);
    if (!visible) return;
    sendPendingWindowRequests();
    buildContent(windowState_.selectedTab());
}

// Qt's X connection holds the map request until the event loop next
// flushes it; sent now, the server and window manager work in parallel.
void AmbervaleContentView::sendPendingWindowRequests() {
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) xcb_flush(x11->connection());
}

void AmbervaleContentView::buildContent(AmbervaleTab tab) {
    auto* scroll = static_cast<QScrollArea*>(page(tab));
    if (scroll->widget()) return;
    QWidget* content = makeContent(tab);
    // Sized before it is set: the scroll area would otherwise lay the whole
    // tab out once at its preferred size, only to lay it out again at the
    // page's width right after.
    content->resize(scroll->viewport()->size());
    scroll->setWidget(content);
}

QWidget* AmbervaleContentView::makeContent(AmbervaleTab tab) {
    switch (tab) {
        case AmbervaleTab::connection:
            connectionTab_ = new ConnectionTab(bridge_, windowState_, viewState_, folderChoice_);
            // Built after snapshots arrived, it starts from the newest one.
            if (previous_) connectionTab_->showSnapshot(*previous_);
            return connectionTab_;
        case AmbervaleTab::logs:
            return new LogsTab(bridge_, viewState_, *this);
        case AmbervaleTab::network:
            return new NetworkTab(bridge_);
        case AmbervaleTab::settings:
            return new SettingsTab(bridge_);
        case AmbervaleTab::scripts:
            return new ScriptsTab(bridge_, HostTools::forApplication());
        case AmbervaleTab::mcp:
            return new MCPTab(bridge_, HostTools::forApplication());
        case AmbervaleTab::skills:
            return new SkillsTab(HostTools::forApplication());
        case AmbervaleTab::account:
            return new AccountTab(bridge_);
    }
    auto* empty = new QWidget;
    empty->setObjectName(QString::fromStdString(AmbervaleTabs::id(tab)) + QStringLiteral("Tab"));
    return empty;
}

QWidget* AmbervaleContentView::page(AmbervaleTab tab) const { return pages_->widget(static_cast<int>(tab)); }
QWidget* AmbervaleContentView::currentPage() const { return pages_->currentWidget(); }

void AmbervaleContentView::appear() {
    // Not awaited and not cancelled with the window: each runs to its end.
    bridge_.spawn(refreshPermissions);
    bridge_.spawn(reloadCloudSession);
    bridge_.spawn(checkForUpdatesQuietly);
    bridge_.spawn(readProxyHelperStatus);
    if (bridge_.hasSnapshot()) {
        viewState_.pinDraft = QString::fromStdString(bridge_.snapshot().pairingPIN);
        showSnapshot(bridge_.snapshot());
    }
    refreshLogPreview();
}

void AmbervaleContentView::becameActive() {
    bridge_.spawn(refreshPermissions);
    bridge_.spawn(readProxyHelperStatus);
    refreshLogPreview();
}

void AmbervaleContentView::showSnapshot(const RuntimeSnapshot& snapshot) {
    if (!previous_) {
        viewState_.pinDraft = QString::fromStdString(snapshot.pairingPIN);
    } else {
        // A new PIN replaces whatever was typed but not saved.
        if (snapshot.pairingPIN != previous_->pairingPIN) {
            viewState_.pinDraft = QString::fromStdString(snapshot.pairingPIN);
        }
        if (snapshot.isRunning != previous_->isRunning || snapshot.statusText != previous_->statusText) {
            refreshLogPreview();
        }
    }
    previous_ = snapshot;
    if (connectionTab_) connectionTab_->showSnapshot(snapshot);
    prompts_->showSnapshot(snapshot);
}

void AmbervaleContentView::showTab(AmbervaleTab tab) {
    buildContent(tab);
    pages_->setCurrentIndex(static_cast<int>(tab));
    if (tab == AmbervaleTab::logs) refreshLogPreview();
}

void AmbervaleContentView::refreshLogPreview() {
    // The whole log file is read: on a worker, never on this thread or the actor.
    auto toWindow = bridge_.guiPoster(this);
    bridge_.spawn([toWindow, self = this](std::shared_ptr<AmbervaleRuntime>) -> boost::asio::awaitable<void> {
        std::string tail = co_await BlockingWork::run([] { return AmbervaleFileLogger::logTail(kLogPreviewBytes); });
        toWindow([self, text = QString::fromStdString(tail)] {
            self->viewState_.logPreview = text;
            emit self->logPreviewChanged(text);
        });
    });
}

bool AmbervaleContentView::event(QEvent* event) {
    // The override travels from the focused widget up to this window before
    // any shortcut runs; accepting it here sends the key press to the field.
    if (event->type() == QEvent::ShortcutOverride && isReturn(event) && takesText(focusWidget())) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void AmbervaleContentView::triggerDefaultAction() {
    if (windowState_.selectedTab() != AmbervaleTab::connection || !connectionTab_) return;
    QPushButton* button = connectionTab_->defaultButton();
    if (button->isVisible() && button->isEnabled()) {
        button->click();
    }
}

}  // namespace velto
