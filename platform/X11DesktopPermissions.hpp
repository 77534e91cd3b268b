#pragma once

#include <optional>
#include <string>

#include "platform/IDesktopPermissions.hpp"

namespace velto {

// Desktop permissions on an X display: the display named by $DISPLAY unless
// another name is given. Each call opens its own short connection, so the
// answer follows the display as it is now (an X server that went away, a
// changed $XAUTHORITY) and no connection is shared between threads.
class X11DesktopPermissions final : public IDesktopPermissions {
public:
    explicit X11DesktopPermissions(std::optional<std::string> displayName = std::nullopt);

    bool screenCapturePreflight() override;
    std::optional<ScreenCaptureFailure> shareableContent() override;
    bool accessibilityTrusted() override;
    bool requestAccessibility() override;

private:
    std::optional<std::string> displayName_;
};

}  // namespace velto
