#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/IDesktopSession.hpp"

namespace velto {

// The desktop session of an X display with an EWMH window manager: the
// display named by $DISPLAY unless another name is given. Windows come from
// _NET_CLIENT_LIST_STACKING (else _NET_CLIENT_LIST), monitors from RandR,
// activation is a _NET_ACTIVE_WINDOW request to the root window, iconifying
// the ICCCM WM_CHANGE_STATE request.
//
// One connection is kept and used under a mutex, opened at the first call
// and again after it was lost. Xlib's default handlers end the process on
// any error; here a protocol error (a window destroyed while it is read)
// only skips that window, and a lost connection becomes an Error
// ("X11", 4) for the call that saw it.
class X11DesktopSession final : public IDesktopSession {
public:
    explicit X11DesktopSession(std::optional<std::string> displayName = std::nullopt);
    ~X11DesktopSession() override;
    X11DesktopSession(const X11DesktopSession&) = delete;
    X11DesktopSession& operator=(const X11DesktopSession&) = delete;

    std::vector<DesktopEntry> installedApps() override;
    std::vector<DesktopWindow> windows() override;
    std::vector<DesktopMonitor> monitors() override;
    void activateWindow(std::uint64_t id) override;
    void iconifyWindow(std::uint64_t id) override;
    // _NET_CLOSE_WINDOW to the root when a running window manager names it in
    // _NET_SUPPORTED; else WM_DELETE_WINDOW straight to the window.
    void closeWindow(std::uint64_t id) override;
    LaunchedProcess launch(const DesktopEntry& entry) override;

    // The "applications" folders in the order installedApps reads them.
    static std::vector<std::string> applicationFolders();

private:
    struct Connection;
    template <class F>
    auto withConnection(F&& work);

    std::optional<std::string> displayName_;
    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace velto
