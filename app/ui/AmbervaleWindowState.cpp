#include "app/ui/AmbervaleWindowState.hpp"

namespace velto {

void AmbervaleWindowState::setSelectedTab(AmbervaleTab tab) {
    if (tab == selectedTab_) return;
    selectedTab_ = tab;
    emit selectedTabChanged(tab);
}

void AmbervaleWindowState::showMainWindow(std::optional<AmbervaleTab> tab,
                                          const std::function<void()>& bringMainWindowToFront) {
    if (tab) setSelectedTab(*tab);
    if (bringMainWindowToFront) bringMainWindowToFront();
}

}  // namespace velto
