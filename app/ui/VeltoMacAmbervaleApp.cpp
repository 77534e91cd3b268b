#include "app/ui/VeltoMacAmbervaleApp.hpp"

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/signal_set.hpp>

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QMenu>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <csignal>
#include <future>

#include "MacAmbervaleKit/cloud/CloudMacBrowserOAuth.hpp"
#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/AmbervaleActions.hpp"
#include "app/ui/AmbervaleContentView.hpp"
#include "app/ui/AmbervaleMenuBarContent.hpp"
#include "app/ui/AmbervaleSymbol.hpp"
#include "app/ui/AmbervaleWindowState.hpp"
#include "app/ui/BackgroundFileManager.hpp"
#include "app/ui/FirstExposeProbe.hpp"
#include "app/ui/FirstExposeWait.hpp"
#include "app/ui/GUIPasteboard.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "platform/DetachedSpawn.hpp"
#include "platform/SingleInstanceURLForwarder.hpp"

namespace velto {

// What the application keeps on the main actor: touched only there.
struct VeltoMacAmbervaleApp::ActorSide {
    std::shared_ptr<AmbervaleRuntime> runtime;
    std::shared_ptr<CloudMacBrowserOAuth> oauth;
    std::unique_ptr<boost::asio::signal_set> stopSignals;
};

namespace {

// The longest the runtime and the tray wait for the window's first frame.
constexpr std::chrono::milliseconds kRuntimeWaitForWindow{500};

void logLine(std::string message, std::string category) { AmbervaleFileLogger::logLine(message, category); }

// A window the main window may be: a normal top-level window (not a menu,
// tooltip or dialog) that is not on its way out after a close.
bool canBecomeMain(QWidget* widget) {
    if (!widget->isWindow() || widget->windowType() != Qt::Window) return false;
    return widget->isVisible() || !widget->testAttribute(Qt::WA_DeleteOnClose);
}

QWidget* findMainWindow() {
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        if (canBecomeMain(window) && window->objectName().contains(QLatin1String(AmbervaleContentView::mainWindowID))) {
            return window;
        }
    }
    for (QWidget* window : windows) {
        if (canBecomeMain(window) && window->windowTitle().contains(QLatin1String("Mac Ambervale"))) return window;
    }
    return nullptr;
}

void applyPorts(AmbervaleRuntime& runtime, const HeadlessHost::Options& options) {
    if (options.sshPort) runtime.sshPort.set(*options.sshPort);
    if (options.agentPort) runtime.agentPort.set(*options.agentPort);
    if (options.mediaPort) runtime.mediaPort.set(*options.mediaPort);
    if (options.mediaHTTPPort) runtime.mediaHTTPPort.set(*options.mediaHTTPPort);
    if (options.inputPort) runtime.inputPort.set(*options.inputPort);
}

}  // namespace

VeltoMacAmbervaleApp::VeltoMacAmbervaleApp(MainActor& actor, HeadlessHost::Options options)
    : actor_(actor),
      options_(std::move(options)),
      actorSide_(std::make_shared<ActorSide>()),
      windowState_(std::make_unique<AmbervaleWindowState>()),
      bridge_(std::make_unique<RuntimeBridge>(actor)) {
    menu_ = std::make_unique<AmbervaleMenuBarContent>(*bridge_, *windowState_, [this] { bringMainWindowToFront(); });
    connect(menu_.get(), &AmbervaleMenuBarContent::quitRequested, this, &VeltoMacAmbervaleApp::quit);
}

VeltoMacAmbervaleApp::~VeltoMacAmbervaleApp() = default;

void VeltoMacAmbervaleApp::start() {
    watchStopSignals();
    QApplication::setQuitOnLastWindowClosed(false);
    startForwarder();
    if (options_.openURL) handleURL(*options_.openURL);
#ifndef QT_NO_SESSIONMANAGER
    // The desktop session is ending: leave as a Quit would, before the
    // session manager ends the process.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { quit(); });
#endif
    FirstExposeProbe::installIfAsked(QString::fromLatin1(AmbervaleContentView::mainWindowTitle));
    bringMainWindowToFront();
    // The runtime and the tray start once the window's first frame is on
    // the screen: the runtime's libraries (curl, libssh, the encoders) load
    // on the actor and the tray asks the X server for its dock, instead of
    // competing with the window's start for the processor, the loader's
    // lock and the X connection. A window that is not mapped holds them up
    // for a moment only.
    QWidget* window = findMainWindow();
    FirstExposeWait::start(window ? window->windowHandle() : nullptr, kRuntimeWaitForWindow,
                           [this] {
                               startRuntime();
                               showTrayIcon();
                           },
                           this);
}

// Watched from before the window shows: the runtime starts only after its
// first frame, and a SIGTERM that came sooner would otherwise end the
// process by the signal's default instead of by a Quit. SIGHUP: the terminal
// or the session that started us is gone. Made here, on the actor's loop,
// and from now on touched only there.
void VeltoMacAmbervaleApp::watchStopSignals() {
    auto& stopSignals = actorSide_->stopSignals;
    stopSignals = std::make_unique<boost::asio::signal_set>(actor_.context(), SIGINT, SIGTERM, SIGHUP);
    stopSignals->async_wait([toApp = bridge_->guiPoster(this), self = this](const boost::system::error_code& error, int) {
        if (!error) toApp([self] { self->quit(); });
    });
}

// The host's environment (settings file, keyring, cloud client, the shared
// controllers) is built on the actor, where the runtime lives.
void VeltoMacAmbervaleApp::startRuntime() {
    if (runtimeStarted_ || quitting_) return;
    runtimeStarted_ = true;
    auto toApp = bridge_->guiPoster(this);
    actor_.post([side = actorSide_, hooks = desktopHooks(toApp), options = options_, toApp,
                 attach = bridge_->attacher(), &actor = actor_, self = this]() mutable {
        auto environment = AmbervaleRuntimeEnvironment::standard(actor, options.listenHost);
        hooks(environment);
        side->oauth = CloudMacBrowserOAuth::make({.mainActor = &actor,
                                                  .client = environment.cloud,
                                                  .processRunner = environment.processRunner,
                                                  .clock = environment.clock,
                                                  .log = logLine});
        // Queued ahead of the bridge's first snapshot, so the window has
        // the sign-in by the time it sees any runtime value.
        toApp([self, oauth = side->oauth] { self->bridge_->setBrowserSignIn(oauth); });
        side->runtime = AmbervaleRuntime::make(std::move(environment));
        applyPorts(*side->runtime, options);
        attach(side->runtime);
        actor.spawn([runtime = side->runtime]() -> boost::asio::awaitable<void> { co_await runtime->launch(); });
    });
}

void VeltoMacAmbervaleApp::showTrayIcon() {
    if (tray_ || quitting_) return;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(
            AmbervaleSymbol::icon("laptopcomputer.and.iphone", QApplication::palette().color(QPalette::WindowText)),
            this);
        tray_->setToolTip(QStringLiteral("Velto Ambervale"));
        tray_->setContextMenu(menu_->menu());
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) menu_->menu()->popup(QCursor::pos());
        });
        tray_->show();
    }
}

std::function<void(AmbervaleRuntimeEnvironment&)> VeltoMacAmbervaleApp::desktopHooks(
    const RuntimeBridge::GUIPost& toApp) {
    return [toApp, chooseFolder = folderChoice_.hook(), self = this](AmbervaleRuntimeEnvironment& environment) {
        // The launch runs once the ports are set.
        environment.runLaunchTask = false;
        environment.chooseFolder = chooseFolder;
        environment.bringToFront = [toApp, self] { toApp([self] { self->bringMainWindowToFront(); }); };
        environment.terminate = [toApp, self] { toApp([self] { self->quit(); }); };
        // The runtime's relaunch asks for it right before it terminates: the
        // flag is set on the GUI thread ahead of the quit that follows it.
        environment.relaunchAfterExit = [toApp, self] { toApp([self] { self->relaunchRequested_ = true; }); };
        // The GUI thread owns the clipboard and opens links, and the file
        // manager is asked on a worker; no caller waits for either.
        environment.pasteboard = std::make_shared<GUIPasteboard>(toApp);
        environment.openURL = [toApp](const std::string& address) {
            toApp([url = QUrl(QString::fromStdString(address), QUrl::StrictMode)] { QDesktopServices::openUrl(url); });
        };
        environment.fileManager = std::make_shared<BackgroundFileManager>(environment.fileManager);
    };
}

void VeltoMacAmbervaleApp::startForwarder() {
    const auto folder = SingleInstanceURLForwarder::defaultFolder();
    if (!folder) {
        logLine("no XDG_RUNTIME_DIR: URLs opened by other launches cannot reach this host", "app");
        return;
    }
    try {
        forwarder_ = SingleInstanceURLForwarder::listen(
            *folder, [toApp = bridge_->guiPoster(this), self = this](std::string url) {
                // On the forwarder's thread: the app is reached only through the GUI queue.
                toApp([self, url = std::move(url)] { self->handleURL(url); });
            },
            logLine);
        if (!forwarder_) logLine("another host already takes opened URLs in " + folder->string(), "app");
    } catch (const std::exception& error) {
        logLine(std::string("URL forwarder not started: ") + error.what(), "app");
    }
}

void VeltoMacAmbervaleApp::handleURL(std::string url) {
    if (url == showWindowRequest) {
        bringMainWindowToFront();
        return;
    }
    // Every URL goes to the sign-in first (it takes only its own callback),
    // then the cloud session is read again, whatever the URL was. The actor
    // takes jobs in order, so the sign-in exists by the time this one runs.
    startRuntime();
    actor_.spawn([side = actorSide_, url = std::move(url)]() -> boost::asio::awaitable<void> {
        if (side->oauth) side->oauth->handleOpenURL(url);
        if (auto runtime = side->runtime) co_await runtime->reloadCloudSession();
    });
}

void VeltoMacAmbervaleApp::bringMainWindowToFront() {
    if (QWidget* window = findMainWindow()) {
        if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    auto* window = new AmbervaleContentView(*bridge_, *windowState_, folderChoice_, [this] { bringMainWindowToFront(); });
    window->show();
    // Focused once the window manager has mapped it; not retried.
    QTimer::singleShot(0, this, &VeltoMacAmbervaleApp::focusExistingMainWindow);
}

void VeltoMacAmbervaleApp::focusExistingMainWindow() {
    if (QWidget* window = findMainWindow()) {
        window->raise();
        window->activateWindow();
    }
}

void VeltoMacAmbervaleApp::quit() {
    if (quitting_) return;
    quitting_ = true;
    QTimer::singleShot(quitTimeoutMilliseconds, this, [this] {
        AmbervaleFileLogger::logLine("quit: accepting did not stop within 10 s; exiting anyway", "app");
        endEventLoop();
    });
    actor_.spawn(
        [side = actorSide_, toApp = bridge_->guiPoster(this), self = this]() -> boost::asio::awaitable<void> {
            if (auto runtime = side->runtime) co_await AmbervaleActions::prepareToQuit(runtime);
            toApp([self] { self->endEventLoop(); });
        });
}

void VeltoMacAmbervaleApp::endEventLoop() {
    if (loopEnding_) return;
    loopEnding_ = true;
    if (relaunchRequested_) relaunch();
    QCoreApplication::exit(0);
}

void VeltoMacAmbervaleApp::relaunch() {
    // The new host must find the socket free, or it would hand its launch
    // to this one and end.
    forwarder_.reset();
    // Our own executable as the kernel knows it, even if the file was
    // replaced or renamed since; its output goes on to the same log and terminal.
    std::string problem;
    const auto pid = DetachedSpawn::spawn({"/proc/self/exe", AmbervaleCrashGuard::launchArguments(),
                                           DetachedSpawn::Streams::inherited, DetachedSpawn::Lookup::exactPath},
                                          problem);
    if (pid) {
        logLine("relaunched as pid " + std::to_string(*pid), "app");
    } else {
        logLine("relaunch failed: " + problem, "app");
    }
}

void VeltoMacAmbervaleApp::finish() {
    // The event loop ended without a Quit (the session manager ended it):
    // the same stop, now that there is no loop left to keep serving.
    if (!quitting_) stopAfterEventLoop();
    forwarder_.reset();
    if (tray_) tray_->hide();
    delete findMainWindow();
    menu_.reset();
    bridge_.reset();
    // The event loop is over: nothing is left for this thread to serve, and
    // the runtime must be released where it lives before the actor stops.
    std::promise<void> released;
    actor_.post([side = actorSide_, &released] {
        if (side->stopSignals) {
            boost::system::error_code ignored;
            side->stopSignals->cancel(ignored);
        }
        side->stopSignals.reset();
        side->runtime.reset();
        side->oauth.reset();
        released.set_value();
    });
    released.get_future().wait();
}

void VeltoMacAmbervaleApp::stopAfterEventLoop() {
    quitting_ = true;
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    actor_.spawn([side = actorSide_, stopped]() -> boost::asio::awaitable<void> {
        if (auto runtime = side->runtime) co_await AmbervaleActions::prepareToQuit(runtime);
        stopped->set_value();
    });
    if (done.wait_for(std::chrono::milliseconds(quitTimeoutMilliseconds)) != std::future_status::ready) {
        logLine("quit: accepting did not stop within 10 s; exiting anyway", "app");
    }
}

}  // namespace velto
