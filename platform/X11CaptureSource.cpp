#include "platform/X11CaptureSource.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>

#include "platform/X11CaptureError.hpp"
#include "platform/X11SetupRefusal.hpp"

namespace velto {
namespace {

bool isGoneError(const XErrorEvent& error) { return error.error_code == BadWindow || error.error_code == BadDrawable; }

std::string effectiveDisplayName(const std::string& name) {
    if (!name.empty()) return name;
    const char* fromEnvironment = std::getenv("DISPLAY");
    return fromEnvironment ? fromEnvironment : "";
}

// Source over destination, both 8-bit; the cursor's colours come
// premultiplied by its alpha.
std::uint8_t over(unsigned source, unsigned alpha, unsigned destination) {
    return static_cast<std::uint8_t>(std::min(255u, source + destination * (255 - alpha) / 255));
}

}  // namespace

X11CaptureSource::X11CaptureSource(const std::string& displayName, const ScreenCaptureConfiguration& configuration)
    : configuration_(configuration), displayName_(effectiveDisplayName(displayName)) {
    open(displayName_);
    requireExtensions();
    if (configuration_.kind == ScreenCaptureTargetKind::display) bindMonitor();
    else bindWindow();
}

X11CaptureSource::~X11CaptureSource() {
    if (!display_) return;
    buffers_.reset();
    if (!trap_.lost()) {
        if (damage_) XDamageDestroy(display_, damage_);
        if (windowPixmap_) XFreePixmap(display_, windowPixmap_);
        if (configuration_.kind == ScreenCaptureTargetKind::window) {
            XCompositeUnredirectWindow(display_, static_cast<Window>(configuration_.targetID),
                                       CompositeRedirectAutomatic);
        }
    }
    XCloseDisplay(display_);
}

void X11CaptureSource::open(const std::string& name) {
    if (name.empty()) throw Error("X11", X11CaptureError::noDisplay, "No X display is set (DISPLAY is empty).");
    display_ = XOpenDisplay(name.c_str());
    if (display_) {
        trap_.watch(display_);
        return;
    }
    if (const auto reason = x11SetupRefusal(name)) throw X11CaptureError::refused(name, *reason);
    throw Error("X11", X11CaptureError::cannotOpen, "Cannot open X display " + name + ".");
}

void X11CaptureSource::requireExtensions() {
    int major = 0, minor = 0, errorBase = 0, eventBase = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(display_, &major, &minor, &pixmaps)) {
        throw X11CaptureError::unsupported("the X display has no shared-memory extension");
    }
    if (!XDamageQueryExtension(display_, &damageEventBase_, &errorBase)) {
        throw X11CaptureError::unsupported("the X display has no Damage extension");
    }
    XDamageQueryVersion(display_, &major, &minor);
    if (!XFixesQueryExtension(display_, &eventBase, &errorBase)) {
        throw X11CaptureError::unsupported("the X display has no XFixes extension");
    }
    XFixesQueryVersion(display_, &major, &minor);
    if (configuration_.kind == ScreenCaptureTargetKind::window) {
        major = 0;
        minor = 2;  // named window pixmaps came with 0.2
        if (!XCompositeQueryExtension(display_, &eventBase, &errorBase) ||
            !XCompositeQueryVersion(display_, &major, &minor) || (major == 0 && minor < 2)) {
            throw X11CaptureError::unsupported("the X display has no Composite extension");
        }
    }
}

// The monitor whose RandR name atom is the id, as the desktop session lists
// displays; a screen without RandR monitors is display 0 as a whole.
void X11CaptureSource::bindMonitor() {
    const Window root = DefaultRootWindow(display_);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, root, True, &count);
    std::optional<ScreenCaptureRect> found;
    for (int at = 0; at < count; ++at) {
        if (static_cast<std::uint64_t>(monitors[at].name) == configuration_.targetID) {
            found = ScreenCaptureRect{monitors[at].x, monitors[at].y, monitors[at].width, monitors[at].height};
        }
    }
    if (monitors) XRRFreeMonitors(monitors);
    if (!found && count <= 0 && configuration_.targetID == 0) {
        const int screen = DefaultScreen(display_);
        found = ScreenCaptureRect{0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
    }
    if (!found || found->width < 1 || found->height < 1) throw X11CaptureError::displayGone(configuration_.targetID);
    monitor_ = *found;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, root, &attributes);
    buffers_ = std::make_unique<X11ShmBuffers>(display_, attributes.visual, attributes.depth, trap_);
    damage_ = XDamageCreate(display_, root, XDamageReportNonEmpty);
    XSync(display_, False);
    checkConnection();
}

void X11CaptureSource::bindWindow() {
    const auto window = static_cast<Window>(configuration_.targetID);
    if (configuration_.targetID == 0 || configuration_.targetID > 0xffffffffu) {
        throw X11CaptureError::windowGone(configuration_.targetID);
    }
    XWindowAttributes attributes{};
    // Selected first, so a window destroyed right after the check is still seen.
    XSelectInput(display_, window, StructureNotifyMask);
    const Status known = XGetWindowAttributes(display_, window, &attributes);
    XSync(display_, False);
    if (!known || trap_.take()) throw X11CaptureError::windowGone(configuration_.targetID);
    windowBorder_ = attributes.border_width;
    windowWidth_ = attributes.width;
    windowHeight_ = attributes.height;
    XCompositeRedirectWindow(display_, window, CompositeRedirectAutomatic);
    buffers_ = std::make_unique<X11ShmBuffers>(display_, attributes.visual, attributes.depth, trap_);
    damage_ = XDamageCreate(display_, window, XDamageReportNonEmpty);
    if (attributes.map_state == IsViewable) nameWindowPixmap();
    XSync(display_, False);
    checkConnection();
}

// The server hands out a new pixmap each time the window is resized or
// mapped again; the old one keeps the old picture.
void X11CaptureSource::nameWindowPixmap() {
    if (windowPixmap_) XFreePixmap(display_, windowPixmap_);
    windowPixmap_ = XCompositeNameWindowPixmap(display_, static_cast<Window>(configuration_.targetID));
    XSync(display_, False);
    if (const auto error = trap_.take()) {
        windowPixmap_ = 0;
        // An unmapped window has no pixmap (BadMatch) until it is mapped again.
        if (isGoneError(*error)) throw X11CaptureError::windowGone(configuration_.targetID);
    }
    changed_ = true;
}

int X11CaptureSource::descriptor() const { return ConnectionNumber(display_); }

void X11CaptureSource::readEvents() {
    const auto window = static_cast<Window>(configuration_.targetID);
    while (XPending(display_) > 0) {
        XEvent event{};
        XNextEvent(display_, &event);
        if (event.type == damageEventBase_ + XDamageNotify) {
            changed_ = true;
        } else if (event.type == DestroyNotify && event.xdestroywindow.window == window) {
            throw X11CaptureError::windowGone(configuration_.targetID);
        } else if (event.type == MapNotify && event.xmap.window == window) {
            nameWindowPixmap();
        } else if (event.type == ConfigureNotify && event.xconfigure.window == window) {
            const bool resized = event.xconfigure.width != windowWidth_ || event.xconfigure.height != windowHeight_;
            windowBorder_ = event.xconfigure.border_width;
            windowWidth_ = event.xconfigure.width;
            windowHeight_ = event.xconfigure.height;
            if (resized && windowPixmap_) nameWindowPixmap();
        }
    }
    checkConnection();
}

X11CaptureSource::Area X11CaptureSource::area() const {
    if (configuration_.kind == ScreenCaptureTargetKind::display) {
        return Area{DefaultRootWindow(display_), static_cast<int>(monitor_.x), static_cast<int>(monitor_.y),
                    static_cast<int>(monitor_.width), static_cast<int>(monitor_.height)};
    }
    // The named pixmap includes the border; the picture is what lies inside.
    return Area{windowPixmap_, windowBorder_, windowBorder_, windowWidth_, windowHeight_};
}

std::optional<ScreenCaptureSample> X11CaptureSource::tick(bool force) {
    X11ErrorTrap::install();
    if (!changed_ && !force) {
        if (idleReported_) return std::nullopt;
        idleReported_ = true;
        ScreenCaptureSample idle;
        idle.status = ScreenCaptureFrameStatus::idle;
        idle.timestamp = std::chrono::steady_clock::now();
        return idle;
    }
    const Area from = area();
    if (from.drawable == 0 || from.width < 1 || from.height < 1) return std::nullopt;
    XImage* image = buffers_->acquire(from.width, from.height);
    if (!image) return std::nullopt;
    // Cleared before the read, so a change made during it marks the next tick.
    XDamageSubtract(display_, damage_, None, None);
    const Bool read = XShmGetImage(display_, from.drawable, image, from.x, from.y, AllPlanes);
    const auto error = trap_.take();
    checkConnection();
    if (error && isGoneError(*error) && configuration_.kind == ScreenCaptureTargetKind::window) {
        throw X11CaptureError::windowGone(configuration_.targetID);
    }
    if (!read || error) return std::nullopt;
    if (configuration_.showsCursor) {
        drawCursor(image, configuration_.kind == ScreenCaptureTargetKind::display ? monitor_ : windowRect());
    }
    changed_ = false;
    idleReported_ = false;
    ScreenCaptureSample sample;
    sample.status = ScreenCaptureFrameStatus::complete;
    sample.timestamp = std::chrono::steady_clock::now();
    sample.width = image->width;
    sample.height = image->height;
    sample.stride = static_cast<std::size_t>(image->bytes_per_line);
    sample.bgrx = buffers_->lease(image);
    return sample;
}

ScreenCaptureRect X11CaptureSource::windowRect() {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, static_cast<Window>(configuration_.targetID), DefaultRootWindow(display_), 0, 0,
                          &x, &y, &child);
    const auto error = trap_.take();
    checkConnection();
    if (error && isGoneError(*error)) throw X11CaptureError::windowGone(configuration_.targetID);
    return ScreenCaptureRect{x, y, windowWidth_, windowHeight_};
}

ScreenCaptureRect X11CaptureSource::bounds() {
    if (configuration_.kind == ScreenCaptureTargetKind::display) return monitor_;
    return windowRect();
}

// The pointer as the server draws it, blended into the frame at its place
// relative to the captured area.
void X11CaptureSource::drawCursor(XImage* image, const ScreenCaptureRect& origin) {
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
    if (!cursor) return;
    const long left = cursor->x - cursor->xhot - origin.x;
    const long top = cursor->y - cursor->yhot - origin.y;
    for (long row = 0; row < cursor->height; ++row) {
        const long y = top + row;
        if (y < 0 || y >= image->height) continue;
        auto* line = reinterpret_cast<std::uint8_t*>(image->data) + y * image->bytes_per_line;
        for (long column = 0; column < cursor->width; ++column) {
            const long x = left + column;
            if (x < 0 || x >= image->width) continue;
            // Each cursor pixel is ARGB in the low 32 bits of a long.
            const auto argb = static_cast<std::uint32_t>(cursor->pixels[row * cursor->width + column]);
            const unsigned alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* pixel = line + x * 4;
            pixel[0] = over(argb & 0xff, alpha, pixel[0]);
            pixel[1] = over((argb >> 8) & 0xff, alpha, pixel[1]);
            pixel[2] = over((argb >> 16) & 0xff, alpha, pixel[2]);
        }
    }
    XFree(cursor);
}

void X11CaptureSource::checkConnection() {
    if (trap_.lost()) throw X11CaptureError::lost(displayName_);
}

}  // namespace velto
