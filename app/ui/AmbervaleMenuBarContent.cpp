#include "app/ui/AmbervaleMenuBarContent.hpp"

#include <QAction>
#include <QMenu>

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/AmbervaleActions.hpp"
#include "app/ui/AmbervaleWindowState.hpp"
#include "app/ui/RuntimeBridge.hpp"

namespace velto {
namespace {

using Kind = MenuItemModel::Kind;
using Action = MenuItemModel::Action;

const char* objectNameOf(Action action) {
    switch (action) {
        case Action::openWindow: return "menu.openWindow";
        case Action::toggleAccepting: return "menu.toggleAccepting";
        case Action::openAtLogin: return "menu.openAtLogin";
        case Action::autoStartAccepting: return "menu.autoStartAccepting";
        case Action::quit: return "menu.quit";
        case Action::none: break;
    }
    return "menu.text";
}

}  // namespace

AmbervaleMenuBarContent::AmbervaleMenuBarContent(RuntimeBridge& bridge, AmbervaleWindowState& windowState,
                                                 std::function<void()> bringMainWindowToFront, QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      windowState_(windowState),
      bringMainWindowToFront_(std::move(bringMainWindowToFront)),
      menu_(std::make_unique<QMenu>()) {
    menu_->setObjectName(QStringLiteral("trayMenu"));
    menu_->setTitle(QStringLiteral("Velto Ambervale"));
    connect(&bridge_, &RuntimeBridge::snapshotChanged, this, &AmbervaleMenuBarContent::rebuild);
    rebuild(bridge_.snapshot());
}

AmbervaleMenuBarContent::~AmbervaleMenuBarContent() = default;

void AmbervaleMenuBarContent::rebuild(const RuntimeSnapshot& snapshot) {
    model_ = menuModel(snapshot);
    menu_->clear();
    for (const auto& item : model_) {
        if (item.kind == Kind::separator) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(QString::fromStdString(item.text));
        action->setObjectName(QString::fromLatin1(objectNameOf(item.action)));
        if (!item.shortcut.empty()) action->setShortcut(QKeySequence(QString::fromStdString(item.shortcut)));
        if (item.kind == Kind::text) {
            action->setEnabled(false);
            continue;
        }
        if (item.kind == Kind::toggle) {
            action->setCheckable(true);
            action->setChecked(item.checked);
        }
        connect(action, &QAction::triggered, this, [this, item, action] {
            // Qt has already flipped the mark; it shows the runtime's value
            // until the runtime answers.
            if (item.kind == Kind::toggle) action->setChecked(item.checked);
            choose(item);
        });
    }
}

void AmbervaleMenuBarContent::choose(const MenuItemModel& item) {
    switch (item.action) {
        case Action::openWindow:
            windowState_.showMainWindow(std::nullopt, bringMainWindowToFront_);
            return;
        case Action::toggleAccepting:
            bridge_.spawn(AmbervaleActions::toggleAccepting);
            return;
        case Action::openAtLogin:
            bridge_.perform([on = !item.checked](AmbervaleRuntime& runtime) { runtime.setOpenAtLogin(on); });
            return;
        case Action::autoStartAccepting:
            bridge_.perform([on = !item.checked](AmbervaleRuntime& runtime) { runtime.setAutoStartAccepting(on); });
            return;
        case Action::quit:
            emit quitRequested();
            return;
        case Action::none:
            return;
    }
}

}  // namespace velto
