#pragma once

#include <QObject>

#include <functional>
#include <optional>

#include "app/ui/AmbervaleTab.hpp"

namespace velto {

// Which tab the main window shows. One exists for the life of the
// application, so closing and reopening the window keeps the tab; nothing of
// it is stored, every launch starts at Connection. GUI thread only.
class AmbervaleWindowState : public QObject {
    Q_OBJECT

public:
    explicit AmbervaleWindowState(QObject* parent = nullptr) : QObject(parent) {}

    AmbervaleTab selectedTab() const { return selectedTab_; }
    // Announces only real changes: choosing the tab already shown does nothing.
    void setSelectedTab(AmbervaleTab tab);

    // Selects `tab` when one is given, then brings the window up.
    void showMainWindow(std::optional<AmbervaleTab> tab, const std::function<void()>& bringMainWindowToFront);

signals:
    void selectedTabChanged(velto::AmbervaleTab tab);

private:
    AmbervaleTab selectedTab_ = AmbervaleTab::connection;
};

}  // namespace velto
