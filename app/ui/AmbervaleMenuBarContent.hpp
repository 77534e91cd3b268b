#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

#include "app/ui/MenuModel.hpp"

class QAction;
class QMenu;

namespace velto {

class AmbervaleWindowState;
class RuntimeBridge;

// The tray's menu: drawn from menuModel() again on every snapshot (not only
// when it opens, so an open menu follows the runtime), with its items wired
// to the runtime through the bridge. A check item always shows the runtime's
// value: a click only asks for the change, and the next snapshot tells
// whether it was made.
class AmbervaleMenuBarContent : public QObject {
    Q_OBJECT

public:
    AmbervaleMenuBarContent(RuntimeBridge& bridge, AmbervaleWindowState& windowState,
                            std::function<void()> bringMainWindowToFront, QObject* parent = nullptr);
    ~AmbervaleMenuBarContent() override;

    QMenu* menu() const { return menu_.get(); }
    const std::vector<MenuItemModel>& model() const { return model_; }

signals:
    void quitRequested();

private:
    void rebuild(const RuntimeSnapshot& snapshot);
    // Whether `model` has the items the menu shows, in order, differing at
    // most in texts and marks.
    bool sameShape(const std::vector<MenuItemModel>& model) const;
    static void show(const MenuItemModel& item, QAction* action);
    void choose(const MenuItemModel& item);

    RuntimeBridge& bridge_;
    AmbervaleWindowState& windowState_;
    std::function<void()> bringMainWindowToFront_;
    std::unique_ptr<QMenu> menu_;
    std::vector<MenuItemModel> model_;
    std::vector<QAction*> actions_;  // one per model item, separators included
};

}  // namespace velto
