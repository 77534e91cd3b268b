#pragma once

#include <QWidget>

#include <vector>

#include "app/ui/AmbervaleTab.hpp"

namespace velto {

class AmbervaleTabButton;
class AmbervaleWindowState;

// The row of the eight tabs above the window's content, bound to the shared
// window state both ways: a click selects the tab there, and a selection
// made elsewhere (the settings shortcut, the Connection tab's hint) shows here.
class AmbervaleTabBar : public QWidget {
    Q_OBJECT

public:
    explicit AmbervaleTabBar(AmbervaleWindowState& selection, QWidget* parent = nullptr);

    AmbervaleTabButton* button(AmbervaleTab tab) const;

private:
    void showSelection(AmbervaleTab tab);

    AmbervaleWindowState& selection_;
    std::vector<AmbervaleTabButton*> buttons_;
};

}  // namespace velto
