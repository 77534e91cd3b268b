#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>

#include "app/HeadlessHost.hpp"
#include "app/ui/AmbervaleTab.hpp"
#include "app/ui/ProjectsFolderChoice.hpp"
#include "app/ui/RuntimeBridge.hpp"

class QSystemTrayIcon;
class QTimer;

namespace velto {

class AmbervaleMenuBarContent;
class AmbervaleRuntime;
struct AmbervaleRuntimeEnvironment;
class AmbervaleWindowState;
class MainActor;
class SingleInstanceURLForwarder;

// The host with a face: the runtime on its main actor, the window state, the
// tray menu when the desktop has a tray, and the main window, opened at
// launch. Lives on the GUI thread for the life of the process.
class VeltoMacAmbervaleApp : public QObject {
    Q_OBJECT

public:
    // What a second launch without a URL sends the running host: bring the
    // window up. Its scheme is no sign-in's, so a host that does not know it
    // (the headless one) drops it.
    static constexpr const char* showWindowRequest = "velto-show-window:";
    // How long a quit waits for accepting to stop before it exits anyway.
    static constexpr int quitTimeoutMilliseconds = 10000;

    VeltoMacAmbervaleApp(MainActor& actor, HeadlessHost::Options options);
    ~VeltoMacAmbervaleApp() override;

    // Builds the runtime on the actor, starts taking forwarded URLs, shows
    // the tray and the window. Returns at once.
    void start();
    // Releases the runtime on the actor; after the event loop has ended.
    void finish();

    // Activates the application and raises, restores or opens the main window.
    void bringMainWindowToFront();
    // Raises the main window if there is one; nothing else.
    void focusExistingMainWindow();
    // Stops accepting, marks a clean exit, then ends the event loop (after
    // at most quitTimeoutMilliseconds). Later calls do nothing. After the
    // runtime's relaunch, a new host is started just before the loop ends.
    void quit();

    AmbervaleWindowState& windowState() const { return *windowState_; }
    RuntimeBridge& bridge() const { return *bridge_; }
    AmbervaleMenuBarContent& menu() const { return *menu_; }
    QSystemTrayIcon* tray() const { return tray_; }

private:
    struct ActorSide;
    // What the window app changes in the host's environment: its desktop
    // hooks, each handing work to the GUI thread without waiting.
    std::function<void(AmbervaleRuntimeEnvironment&)> desktopHooks(const RuntimeBridge::GUIPost& toApp);
    void handleURL(std::string url);
    void startForwarder();
    void watchStopSignals();
    // The tray icon with the menu, when the desktop has a tray.
    void showTrayIcon();
    void startRuntime();
    void endEventLoop();
    void relaunch();
    void stopAfterEventLoop();

    MainActor& actor_;
    HeadlessHost::Options options_;
    std::shared_ptr<ActorSide> actorSide_;
    ProjectsFolderChoice folderChoice_;
    std::unique_ptr<AmbervaleWindowState> windowState_;
    std::unique_ptr<RuntimeBridge> bridge_;
    std::unique_ptr<AmbervaleMenuBarContent> menu_;
    QSystemTrayIcon* tray_ = nullptr;
    std::unique_ptr<SingleInstanceURLForwarder> forwarder_;
    bool quitting_ = false;
    bool loopEnding_ = false;
    bool relaunchRequested_ = false;
    bool runtimeStarted_ = false;
};

}  // namespace velto
