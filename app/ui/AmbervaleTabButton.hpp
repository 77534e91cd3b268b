#pragma once

#include <QAbstractButton>

#include "app/ui/AmbervaleTab.hpp"

namespace velto {

// One tab of the tab bar, painted: the tab's symbol above its title, tinted
// with the accent, a soft background and an underline while selected. Its
// accessible name and tooltip are the title; it is a checkable button, so
// assistive tools read the selected tab as checked.
class AmbervaleTabButton : public QAbstractButton {
    Q_OBJECT

public:
    AmbervaleTabButton(AmbervaleTab tab, QWidget* parent = nullptr);

    AmbervaleTab tab() const { return tab_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AmbervaleTab tab_;
};

}  // namespace velto
