#include "app/ui/AmbervaleMenuBarContent.hpp"

#include <QAction>
#include <QMenu>

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/AmbervaleActions.hpp"
#include "app/ui/AmbervaleWindowState.hpp"
#include "app/ui/RuntimeBridge.hpp"

namespace velto {
namespace {

using ItemKind = MenuItemModel::Kind;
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
    std::vector<MenuItemModel> model = menuModel(snapshot);
    if (model == model_ && !actions_.empty()) return;
    // An open menu keeps its items when only their texts and marks change:
    // clearing it under the pointer closed it, and snapshots come whenever
    // the app becomes active, which opening the menu itself can cause.
    if (sameShape(model)) {
        model_ = std::move(model);
        for (std::size_t i = 0; i < model_.size(); ++i) show(model_[i], actions_[i]);
        return;
    }
    model_ = std::move(model);
    menu_->clear();
    actions_.clear();
    for (std::size_t i = 0; i < model_.size(); ++i) {
        const MenuItemModel& item = model_[i];
        if (item.kind == ItemKind::separator) {
            actions_.push_back(menu_->addSeparator());
            continue;
        }
        QAction* action = menu_->addAction(QString());
        action->setObjectName(QString::fromLatin1(objectNameOf(item.action)));
        if (!item.shortcut.empty()) action->setShortcut(QKeySequence(QString::fromStdString(item.shortcut)));
        actions_.push_back(action);
        show(item, action);
        if (item.kind == ItemKind::text) continue;
        connect(action, &QAction::triggered, this, [this, i, action] {
            if (i >= model_.size()) return;
            const MenuItemModel item = model_[i];
            // Qt has already flipped the mark; it shows the runtime's value
            // until the runtime answers.
            if (item.kind == ItemKind::toggle) action->setChecked(item.checked);
            choose(item);
        });
    }
}

bool AmbervaleMenuBarContent::sameShape(const std::vector<MenuItemModel>& model) const {
    if (model.size() != model_.size() || actions_.size() != model_.size()) return false;
    for (std::size_t i = 0; i < model.size(); ++i) {
        if (model[i].kind != model_[i].kind || model[i].action != model_[i].action ||
            model[i].shortcut != model_[i].shortcut) {
            return false;
        }
    }
    return true;
}

void AmbervaleMenuBarContent::show(const MenuItemModel& item, QAction* action) {
    if (item.kind == ItemKind::separator) return;
    action->setText(QString::fromStdString(item.text));
    action->setEnabled(item.kind != ItemKind::text);
    action->setCheckable(item.kind == ItemKind::toggle);
    if (item.kind == ItemKind::toggle) action->setChecked(item.checked);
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
