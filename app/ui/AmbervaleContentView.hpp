#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "app/ui/AmbervaleTab.hpp"
#include "app/ui/AmbervaleViewState.hpp"
#include "app/ui/ProjectsFolderChoice.hpp"
#include "app/ui/RuntimeSnapshot.hpp"

class QAction;
class QStackedWidget;

namespace velto {

class AmbervaleGlobalPrompts;
class AmbervaleTabBar;
class AmbervaleWindowState;
class ConnectionTab;
class RuntimeBridge;

// The main window: the tab bar over the selected tab's content, the view
// state the tabs share, the refreshes made when it appears, becomes active or
// sees accepting change, and the application-wide alerts.
class AmbervaleContentView : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* mainWindowID = "ambervale-settings";
    static constexpr const char* mainWindowTitle = "Velto Mac Ambervale";

    // `bringToFront` raises, restores or opens the main window; the
    // application's routine, or this window's own when none is given.
    AmbervaleContentView(RuntimeBridge& bridge, AmbervaleWindowState& windowState, ProjectsFolderChoice folderChoice,
                         std::function<void()> bringToFront = {}, QWidget* parent = nullptr);

    AmbervaleTabBar* tabBar() const { return tabBar_; }
    // None until the Connection tab is first shown.
    ConnectionTab* connectionTab() const { return connectionTab_; }
    AmbervaleGlobalPrompts* prompts() const { return prompts_; }
    const AmbervaleViewState& viewState() const { return viewState_; }
    // The page shown for a tab (a scrolling form, empty until the tab is
    // first shown).
    QWidget* page(AmbervaleTab tab) const;
    QWidget* currentPage() const;
    QAction* settingsAction() const { return settingsAction_; }
    // Shown, it builds the selected tab's content.
    void setVisible(bool visible) override;

signals:
    // The log preview was read again.
    void logPreviewChanged(const QString& text);

protected:
    // Return belongs to a text field that has focus, ahead of the window's
    // Return shortcut.
    bool event(QEvent* event) override;

private:
    static void sendPendingWindowRequests();
    void appear();
    void showSnapshot(const RuntimeSnapshot& snapshot);
    void showTab(AmbervaleTab tab);
    // Fills a tab's page with its content the first time it is shown.
    void buildContent(AmbervaleTab tab);
    QWidget* makeContent(AmbervaleTab tab);
    void refreshLogPreview();
    void becameActive();
    void triggerDefaultAction();

    RuntimeBridge& bridge_;
    AmbervaleWindowState& windowState_;
    ProjectsFolderChoice folderChoice_;
    std::function<void()> bringToFront_;
    AmbervaleViewState viewState_;
    std::optional<RuntimeSnapshot> previous_;
    AmbervaleTabBar* tabBar_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    ConnectionTab* connectionTab_ = nullptr;
    AmbervaleGlobalPrompts* prompts_ = nullptr;
    QAction* settingsAction_ = nullptr;
};

}  // namespace velto
