#pragma once

#include <vector>

#include "platform/IDesktopSession.hpp"

namespace velto {

// Which installed app each managed window belongs to: the one matching that
// the apps service, the opener that tucks new windows away and the capture's
// window list share, so that all three name a window's app alike.
struct DesktopAppOwners {
    // The installed app each window belongs to, in the windows' order (none
    // for a program without an entry): by StartupWMClass, else by the
    // desktop-file id naming the window's class, else by Exec='s program
    // being the window's instance name or its process's executable.
    static std::vector<const DesktopEntry*> owningApps(const std::vector<DesktopWindow>& windows,
                                                      const std::vector<DesktopEntry>& entries);
};

}  // namespace velto
