#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/IScreenCaptureStream.hpp"
#include "platform/X11ErrorTrap.hpp"
#include "platform/X11ShmBuffers.hpp"

namespace velto {

// The X side of one capture stream: its own connection, the target (a
// RandR monitor of the root window, or a window read through the pixmap the
// Composite extension keeps for it, so windows on top do not show), damage
// tracking and the two shared-memory buffers. Every call blocks on the
// server and belongs to the stream's thread. Calls throw an Error when the
// target or the server is gone.
class X11CaptureSource {
public:
    X11CaptureSource(const std::string& displayName, const ScreenCaptureConfiguration& configuration);
    ~X11CaptureSource();
    X11CaptureSource(const X11CaptureSource&) = delete;
    X11CaptureSource& operator=(const X11CaptureSource&) = delete;

    // The connection's descriptor, to wait on between ticks.
    int descriptor() const;

    // Reads the events that arrived: damage, and the window being resized,
    // remapped or destroyed.
    void readEvents();

    // One tick's sample: a complete frame when the target changed since the
    // last one or force is set, an idle status on the first unchanged tick,
    // and nothing on later unchanged ticks or while both buffers are held.
    std::optional<ScreenCaptureSample> tick(bool force);

    ScreenCaptureRect bounds();

private:
    struct Area {
        Drawable drawable = 0;
        int x = 0, y = 0, width = 0, height = 0;
    };

    void open(const std::string& displayName);
    void requireExtensions();
    void bindMonitor();
    void bindWindow();
    void nameWindowPixmap();
    Area area() const;
    ScreenCaptureRect windowRect();
    void drawCursor(XImage* image, const ScreenCaptureRect& origin);
    void checkConnection();

    ScreenCaptureConfiguration configuration_;
    std::string displayName_;
    X11ErrorTrap trap_;
    Display* display_ = nullptr;
    int damageEventBase_ = 0;
    Damage damage_ = 0;
    ScreenCaptureRect monitor_;
    Pixmap windowPixmap_ = 0;
    int windowBorder_ = 0;
    int windowWidth_ = 0, windowHeight_ = 0;
    std::unique_ptr<X11ShmBuffers> buffers_;
    bool changed_ = true;
    bool idleReported_ = false;
};

}  // namespace velto
