#include "app/ui/AmbervaleTabBar.hpp"

#include <QHBoxLayout>

#include "app/ui/AmbervaleTabButton.hpp"
#include "app/ui/AmbervaleWindowState.hpp"

namespace velto {

AmbervaleTabBar::AmbervaleTabBar(AmbervaleWindowState& selection, QWidget* parent)
    : QWidget(parent), selection_(selection) {
    setObjectName(QStringLiteral("tabBar"));
    setAccessibleName(QStringLiteral("Tabs"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(2);
    for (AmbervaleTab tab : AmbervaleTabs::allCases) {
        auto* button = new AmbervaleTabButton(tab, this);
        // The selection lives in the window state, never in the button. A
        // toggle, not a click: an assistive tool's press toggles a checkable
        // button without clicking it, and would otherwise leave two tabs
        // checked and the page unchanged.
        connect(button, &QAbstractButton::toggled, this, [this, tab](bool checked) {
            if (checked && selection_.selectedTab() != tab) selection_.setSelectedTab(tab);
            showSelection(selection_.selectedTab());
        });
        row->addWidget(button);
        buttons_.push_back(button);
    }
    connect(&selection_, &AmbervaleWindowState::selectedTabChanged, this, &AmbervaleTabBar::showSelection);
    showSelection(selection_.selectedTab());
}

AmbervaleTabButton* AmbervaleTabBar::button(AmbervaleTab tab) const { return buttons_[static_cast<std::size_t>(tab)]; }

void AmbervaleTabBar::showSelection(AmbervaleTab tab) {
    for (auto* button : buttons_) button->setChecked(button->tab() == tab);
}

}  // namespace velto
