#include "platform/X11DesktopSession.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <type_traits>

#include "platform/AppFolders.hpp"
#include "platform/DetachedLaunch.hpp"
#include "platform/X11ErrorTrap.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UTF8Repair.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

// Protocol errors of the calling thread's current request sequence. Xlib
// calls the error handler on the thread that reads the reply, and a
// connection is only used by one thread at a time.
thread_local int trappedErrors = 0;

int recordError(Display*, XErrorEvent*) {
    ++trappedErrors;
    return 0;
}

// Quiet: the connection's exit handler below turns the loss into an Error.
void installErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(recordError);
        XSetIOErrorHandler(X11ErrorTrap::quietIOError);
    });
}

std::string displayNameOf(const std::optional<std::string>& name) {
    if (name) return *name;
    const char* fromEnvironment = std::getenv("DISPLAY");
    return fromEnvironment ? fromEnvironment : "";
}

struct XFreer {
    void operator()(unsigned char* data) const {
        if (data) XFree(data);
    }
};

struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    std::unique_ptr<unsigned char, XFreer> data;

    bool present() const { return type != None && data; }
    // Format-32 items are C longs in client memory, whatever their wire size.
    std::vector<unsigned long> longs() const {
        if (!present() || format != 32) return {};
        const auto* items = reinterpret_cast<const unsigned long*>(data.get());
        return {items, items + count};
    }
    std::string bytes() const {
        if (!present() || format != 8) return {};
        return {reinterpret_cast<const char*>(data.get()), count};
    }
};

Property readProperty(Display* display, Window window, Atom name, long maxLongs) {
    Property property;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, name, 0, maxLongs, False, AnyPropertyType, &property.type,
                           &property.format, &property.count, &after, &data) != Success) {
        return Property{};
    }
    property.data.reset(data);
    return property;
}

std::string latin1ToUTF8(std::string_view bytes) {
    std::string out;
    // Latin-1's bytes are the code points U+0000 to U+00FF.
    for (const unsigned char c : bytes) appendUTF8(out, c);
    return out;
}

std::string executableOf(pid_t pid) {
    std::error_code error;
    const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string() : target.string();
}

constexpr long kTitleLongs = 4096;         // 16 KiB of title
constexpr long kWindowListLongs = 1 << 16;  // far more windows than a desktop has
constexpr long kSupportedLongs = 4096;      // far more hints than a window manager names
// Requests to the root window reach the window manager through these.
constexpr long kRootRequestMask = SubstructureRedirectMask | SubstructureNotifyMask;

}  // namespace

struct X11DesktopSession::Connection {
    Display* display = nullptr;
    bool lost = false;
    Atom clientList = None, clientListStacking = None, activeWindow = None, wmName = None, utf8String = None,
         wmPID = None, windowType = None, windowTypeNormal = None, wmState = None, wmStateHidden = None,
         closeWindow = None, supported = None, supportingWMCheck = None, wmProtocols = None, wmDeleteWindow = None;

    explicit Connection(const std::string& name) {
        installErrorHandlers();
        if (name.empty()) throw Error("X11", 1, "No X display is set (DISPLAY is empty).");
        display = XOpenDisplay(name.c_str());
        if (!display) throw Error("X11", 2, "Cannot open X display " + name + ".");
        XSetIOErrorExitHandler(display, &Connection::onLost, this);
        const char* names[] = {"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW",
                               "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID", "_NET_WM_WINDOW_TYPE",
                               "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                               "_NET_CLOSE_WINDOW", "_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK", "WM_PROTOCOLS",
                               "WM_DELETE_WINDOW"};
        Atom atoms[std::size(names)] = {};
        XInternAtoms(display, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
        Atom* targets[] = {&clientList, &clientListStacking, &activeWindow, &wmName, &utf8String, &wmPID,
                           &windowType, &windowTypeNormal, &wmState, &wmStateHidden, &closeWindow, &supported,
                           &supportingWMCheck, &wmProtocols, &wmDeleteWindow};
        for (std::size_t at = 0; at < std::size(names); ++at) *targets[at] = atoms[at];
    }
    ~Connection() {
        if (display) XCloseDisplay(display);
    }

    static void onLost(Display*, void* self) { static_cast<Connection*>(self)->lost = true; }

    Window root() const { return DefaultRootWindow(display); }

    // The managed windows, bottom to top as the window manager keeps them.
    std::vector<unsigned long> managedWindows() const {
        auto stacking = readProperty(display, root(), clientListStacking, kWindowListLongs).longs();
        if (!stacking.empty()) return stacking;
        // Without a stacking list, the mapping order is the best guess.
        return readProperty(display, root(), clientList, kWindowListLongs).longs();
    }

    std::string title(Window window) const {
        const auto modern = readProperty(display, window, wmName, kTitleLongs);
        if (modern.type == utf8String) return repairedUTF8(modern.bytes());
        const auto legacy = readProperty(display, window, XA_WM_NAME, kTitleLongs);
        if (legacy.type == XA_STRING) return latin1ToUTF8(legacy.bytes());
        return repairedUTF8(legacy.bytes());
    }

    // Fills a window's record; none when it vanished or could not be read.
    std::optional<DesktopWindow> window(Window id) const {
        trappedErrors = 0;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, id, &attributes) || trappedErrors) return std::nullopt;
        DesktopWindow record;
        record.id = id;
        record.width = attributes.width;
        record.height = attributes.height;
        record.viewable = attributes.map_state == IsViewable;
        int x = 0, y = 0;
        Window child = None;
        XTranslateCoordinates(display, id, root(), 0, 0, &x, &y, &child);
        record.x = x;
        record.y = y;
        record.title = title(id);
        const std::string wmClass = readProperty(display, id, XA_WM_CLASS, 1024).bytes();
        const auto split = wmClass.find('\0');
        if (split != std::string::npos) {
            record.wmInstance = repairedUTF8(wmClass.substr(0, split));
            record.wmClass = repairedUTF8(std::string_view(wmClass.c_str() + split + 1));
        }
        if (const auto pid = readProperty(display, id, wmPID, 1).longs(); !pid.empty() && pid.front() > 0) {
            record.pid = static_cast<pid_t>(pid.front());
            record.executable = executableOf(*record.pid);
        }
        // EWMH: the first type listed is the preferred one; no type is normal.
        if (const auto types = readProperty(display, id, windowType, 32).longs(); !types.empty()) {
            record.normalType = types.front() == windowTypeNormal;
        }
        for (auto state : readProperty(display, id, wmState, 64).longs()) {
            if (state == wmStateHidden) record.viewable = false;
        }
        if (trappedErrors) return std::nullopt;
        return record;
    }

    // Whether a running window manager takes _NET_CLOSE_WINDOW requests. A
    // manager that died leaves its check window's id on the root; the check
    // window names itself only while the manager lives.
    bool windowManagerCloses() const {
        trappedErrors = 0;
        const auto check = readProperty(display, root(), supportingWMCheck, 1).longs();
        if (check.empty()) return false;
        const auto self = readProperty(display, static_cast<Window>(check.front()), supportingWMCheck, 1).longs();
        if (trappedErrors || self.empty() || self.front() != check.front()) return false;
        const auto atoms = readProperty(display, root(), supported, kSupportedLongs).longs();
        return std::find(atoms.begin(), atoms.end(), closeWindow) != atoms.end();
    }

    // A client message about `window`, sent to `target` with `mask`.
    void sendMessage(Window target, Window window, Atom type, std::array<long, 3> data, long mask) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.serial = 0;
        event.xclient.send_event = True;
        event.xclient.display = display;
        event.xclient.window = window;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        for (std::size_t at = 0; at < data.size(); ++at) event.xclient.data.l[at] = data[at];
        XSendEvent(display, target, False, mask, &event);
    }

    std::vector<DesktopMonitor> monitors() const {
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        const bool hasMonitors = XRRQueryExtension(display, &eventBase, &errorBase) &&
                                 XRRQueryVersion(display, &major, &minor) && (major > 1 || minor >= 5);
        std::vector<DesktopMonitor> result;
        int count = 0;
        XRRMonitorInfo* infos = hasMonitors ? XRRGetMonitors(display, root(), True, &count) : nullptr;
        for (int at = 0; at < count; ++at) {
            const XRRMonitorInfo& info = infos[at];
            DesktopMonitor monitor{static_cast<std::int64_t>(info.name), "", info.x, info.y, info.width,
                                   info.height, info.primary != 0};
            if (char* name = XGetAtomName(display, info.name)) {
                monitor.name = repairedUTF8(name);
                XFree(name);
            }
            result.push_back(std::move(monitor));
        }
        if (infos) XRRFreeMonitors(infos);
        if (result.empty() && !lost) {
            // No RandR monitors: the whole screen is the one display.
            result.push_back(DesktopMonitor{0, "screen", 0, 0, DisplayWidth(display, DefaultScreen(display)),
                                            DisplayHeight(display, DefaultScreen(display)), true});
        }
        return result;
    }
};

X11DesktopSession::X11DesktopSession(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)) {}

X11DesktopSession::~X11DesktopSession() = default;

template <class F>
auto X11DesktopSession::withConnection(F&& work) {
    std::lock_guard lock(mutex_);
    const std::string name = displayNameOf(displayName_);
    if (!connection_ || connection_->lost) {
        connection_.reset();
        connection_ = std::make_unique<Connection>(name);
    }
    auto checkLost = [&] {
        if (!connection_->lost) return;
        connection_.reset();
        throw Error("X11", 4, "Lost the connection to X display " + name + ".");
    };
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
        work(*connection_);
        checkLost();
    } else {
        auto result = work(*connection_);
        checkLost();
        return result;
    }
}

std::vector<std::string> X11DesktopSession::applicationFolders() {
    std::vector<std::string> folders;
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    const std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share/:/usr/share/";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        // Relative entries are invalid by the base-directory rules.
        if (!dir.empty() && dir.front() == '/') folders.push_back((fs::path(dir) / "applications").string());
    }
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const fs::path home = dataHome && *dataHome == '/' ? fs::path(dataHome)
                                                       : AppFolders::homeFolder() / ".local" / "share";
    folders.push_back((home / "applications").string());
    return folders;
}

std::vector<DesktopEntry> X11DesktopSession::installedApps() {
    std::vector<DesktopEntry> entries;
    std::set<std::string> claimed;
    for (const auto& folder : applicationFolders()) {
        std::vector<std::pair<std::string, fs::path>> files;
        std::error_code error;
        fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
        for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            const fs::path& file = walk->path();
            if (file.extension() != ".desktop" || !walk->is_regular_file(error)) continue;
            std::string id = file.lexically_relative(folder).string();
            std::replace(id.begin(), id.end(), '/', '-');
            files.emplace_back(std::move(id), file);
        }
        std::sort(files.begin(), files.end());
        for (auto& [id, file] : files) {
            // The first file of an id claims it, even one that is no app.
            if (!claimed.insert(id).second) continue;
            auto entry = DesktopEntry::read(file, id);
            if (entry && !entry->hidden) entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

std::vector<DesktopWindow> X11DesktopSession::windows() {
    return withConnection([](Connection& connection) {
        std::vector<DesktopWindow> result;
        const auto managed = connection.managedWindows();
        for (auto at = managed.rbegin(); at != managed.rend() && !connection.lost; ++at) {
            if (auto window = connection.window(static_cast<Window>(*at))) result.push_back(std::move(*window));
        }
        return result;
    });
}

std::vector<DesktopMonitor> X11DesktopSession::monitors() {
    return withConnection([](Connection& connection) { return connection.monitors(); });
}

void X11DesktopSession::activateWindow(std::uint64_t id) {
    withConnection([id](Connection& connection) {
        // Source 2: a tool acting for the user.
        connection.sendMessage(connection.root(), static_cast<Window>(id), connection.activeWindow,
                               {2, CurrentTime, 0}, kRootRequestMask);
        XSync(connection.display, False);
    });
}

void X11DesktopSession::iconifyWindow(std::uint64_t id) {
    withConnection([id](Connection& connection) {
        // The ICCCM request: WM_CHANGE_STATE with IconicState to the root.
        XIconifyWindow(connection.display, static_cast<Window>(id), DefaultScreen(connection.display));
        XSync(connection.display, False);
    });
}

void X11DesktopSession::closeWindow(std::uint64_t id) {
    withConnection([id](Connection& connection) {
        const auto window = static_cast<Window>(id);
        if (connection.windowManagerCloses()) {
            // The manager decides how: WM_DELETE_WINDOW when the client takes
            // it, else its own fallback. Source 2: a tool acting for the user.
            connection.sendMessage(connection.root(), window, connection.closeWindow, {CurrentTime, 2, 0},
                                   kRootRequestMask);
        } else {
            // No one to ask: the client's own close protocol, as a manager
            // would send it. A client that does not take it keeps its window.
            connection.sendMessage(window, window, connection.wmProtocols,
                                   {static_cast<long>(connection.wmDeleteWindow), CurrentTime, 0}, NoEventMask);
        }
        // A window that is gone by now needs no closing: its error is dropped.
        XSync(connection.display, False);
    });
}

LaunchedProcess X11DesktopSession::launch(const DesktopEntry& entry) {
    const auto argv = entry.arguments();
    if (!argv) throw Error("DesktopSession", 2, "The Exec line of " + entry.id + " is not valid.");
    return DetachedLaunch::start(*argv, entry.workingDirectory);
}

}  // namespace velto
