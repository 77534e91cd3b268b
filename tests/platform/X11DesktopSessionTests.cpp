#include "platform/X11DesktopSession.hpp"

// gtest before Xlib: Xlib's macros (None, Bool) break gtest's headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/VirtualDisplay.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"
#include "support/X11TestClient.hpp"

namespace velto {
namespace {

// Sets an environment variable for a scope and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

class X11DesktopSessionTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb is not available";
        client = std::make_unique<test::X11TestClient>(xvfb.name());
        ASSERT_NE(client->display(), nullptr);
    }

    test::VirtualDisplay xvfb;
    std::unique_ptr<test::X11TestClient> client;
};

TEST_F(X11DesktopSessionTests, ManagedWindowsComeFrontToBackWithTheirProperties) {
    const Window back = client->createWindow(10, 20, 200, 120, "xlogo", "XLogo", "logo", ::getpid());
    const Window middle = client->createWindow(30, 40, 150, 90, "xclock", "XClock", "Uhr \xE2\x8C\x9A", 0);
    const Window front = client->createWindow(0, 0, 320, 24, "panel", "Panel", "", ::getpid());
    client->setType(front, "_NET_WM_WINDOW_TYPE_DOCK");
    const Window unmanaged = client->createWindow(5, 5, 100, 100, "stray", "Stray", "stray", 0);
    (void)unmanaged;
    client->setClientLists({back, middle, front});

    X11DesktopSession session(xvfb.name());
    const auto windows = session.windows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].id, front);
    EXPECT_EQ(windows[1].id, middle);
    EXPECT_EQ(windows[2].id, back);

    EXPECT_EQ(windows[2].title, "logo");
    EXPECT_EQ(windows[2].wmInstance, "xlogo");
    EXPECT_EQ(windows[2].wmClass, "XLogo");
    EXPECT_EQ(windows[2].pid, ::getpid());
    EXPECT_EQ(windows[2].executable, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ((std::array{windows[2].x, windows[2].y, windows[2].width, windows[2].height}),
              (std::array<std::int64_t, 4>{10, 20, 200, 120}));
    EXPECT_TRUE(windows[2].viewable);
    EXPECT_TRUE(windows[2].normalType);

    EXPECT_EQ(windows[1].title, "Uhr \xE2\x8C\x9A");
    EXPECT_EQ(windows[1].pid, std::nullopt);
    EXPECT_EQ(windows[1].width, 150);
    EXPECT_FALSE(windows[0].normalType);
}

TEST_F(X11DesktopSessionTests, AnIconifiedOrUnmappedWindowIsNotViewableAndALegacyTitleIsRead) {
    const Window window = client->createWindow(0, 0, 100, 100, "old", "Old", "", 0);
    XDeleteProperty(client->display(), window, client->atom("_NET_WM_NAME"));
    XStoreName(client->display(), window, "caf\xE9");  // Latin-1
    const Window hidden = client->createWindow(0, 0, 100, 100, "h", "H", "h", 0);
    XUnmapWindow(client->display(), hidden);
    client->setClientLists({hidden, window});

    const auto windows = X11DesktopSession(xvfb.name()).windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].title, "caf\xC3\xA9");
    EXPECT_TRUE(windows[0].viewable);
    EXPECT_FALSE(windows[1].viewable);
}

TEST_F(X11DesktopSessionTests, AWindowThatVanishedWhileListedIsSkipped) {
    const Window kept = client->createWindow(0, 0, 100, 100, "a", "A", "kept", 0);
    const Window gone = client->createWindow(0, 0, 100, 100, "b", "B", "gone", 0);
    // The list still names it, as happens when a window dies between the
    // window manager's update and our reads.
    client->setClientLists({kept, gone});
    XDestroyWindow(client->display(), gone);
    XSync(client->display(), False);

    X11DesktopSession session(xvfb.name());
    const auto windows = session.windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].id, kept);
    // The connection is still good for the next call.
    EXPECT_EQ(session.windows().size(), 1u);
}

TEST_F(X11DesktopSessionTests, WithoutAWindowManagerThereAreNoManagedWindows) {
    client->createWindow(0, 0, 100, 100, "a", "A", "a", 0);
    XSync(client->display(), False);
    EXPECT_TRUE(X11DesktopSession(xvfb.name()).windows().empty());
}

TEST_F(X11DesktopSessionTests, DisplaysAreTheRandRMonitors) {
    const auto monitors = X11DesktopSession(xvfb.name()).monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].width, 320);
    EXPECT_EQ(monitors[0].height, 240);
    EXPECT_EQ(monitors[0].x, 0);
    // Xvfb marks none primary.
    EXPECT_FALSE(monitors[0].primary);
    EXPECT_NE(monitors[0].id, 0);
    EXPECT_FALSE(monitors[0].name.empty());
}

TEST(DesktopMonitorTests, AMonitorIsTitledByItsRandRNameElseByItsId) {
    const struct {
        const char* name;
        const char* title;
    } cases[] = {{"eDP-1", "eDP-1"}, {"Virtual-1", "Virtual-1"}, {"HDMI-A-2", "HDMI-A-2"}, {"", "Display 7"},
                 {" \t", "Display 7"}};
    for (const auto& c : cases) {
        EXPECT_EQ((DesktopMonitor{7, c.name, 0, 0, 640, 480, false}.title()), c.title) << '"' << c.name << '"';
    }
}

TEST_F(X11DesktopSessionTests, AMonitorIsTitledByTheNameRandRGivesIt) {
    // As `xrandr --setmonitor <name> <geometry> none` makes them: a monitor
    // of no output, named by an atom.
    Display* display = client->display();
    const std::pair<const char*, int> made[] = {{"Virtual-1", 0}, {"eDP-1", 160}};
    for (const auto& [name, x] : made) {
        XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
        ASSERT_NE(monitor, nullptr);
        monitor->name = client->atom(name);
        monitor->x = x;
        monitor->width = 160;
        monitor->height = 240;
        monitor->mwidth = 42;
        monitor->mheight = 63;
        XRRSetMonitor(display, DefaultRootWindow(display), monitor);
        XRRFreeMonitors(monitor);
    }
    XSync(display, False);

    std::map<std::int64_t, std::string> titles;
    for (const auto& monitor : X11DesktopSession(xvfb.name()).monitors()) {
        if (monitor.width == 160) titles[monitor.x] = monitor.title();
    }
    EXPECT_EQ(titles, (std::map<std::int64_t, std::string>{{0, "Virtual-1"}, {160, "eDP-1"}}));
}

TEST_F(X11DesktopSessionTests, ActivationAsksTheWindowManagerThroughTheRoot) {
    const Window window = client->createWindow(0, 0, 100, 100, "a", "A", "a", 0);
    client->setClientLists({window});
    // The client takes the window manager's place: requests to the root
    // with SubstructureRedirect reach it.
    XSelectInput(client->display(), DefaultRootWindow(client->display()), SubstructureRedirectMask);
    XSync(client->display(), False);

    X11DesktopSession(xvfb.name()).activateWindow(window);

    pollfd ready{ConnectionNumber(client->display()), POLLIN, 0};
    XEvent event{};
    bool seen = false;
    while (!seen) {
        if (!XPending(client->display())) {
            ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "no request arrived";
        }
        XNextEvent(client->display(), &event);
        seen = event.type == ClientMessage;
    }
    EXPECT_EQ(event.xclient.message_type, client->atom("_NET_ACTIVE_WINDOW"));
    EXPECT_EQ(event.xclient.window, window);
    EXPECT_EQ(event.xclient.format, 32);
    EXPECT_EQ(event.xclient.data.l[0], 2);
}

TEST_F(X11DesktopSessionTests, IconifyingAsksTheWindowManagerForTheIconicState) {
    const Window window = client->createWindow(0, 0, 100, 100, "a", "A", "a", 0);
    client->setClientLists({window});
    XSelectInput(client->display(), client->root(), SubstructureRedirectMask);
    XSync(client->display(), False);

    X11DesktopSession(xvfb.name()).iconifyWindow(window);

    ASSERT_TRUE(client->waitUntil([&] { return !client->messages().empty(); })) << "no request arrived";
    const auto& request = client->messages().front();
    EXPECT_EQ(request.message_type, client->atom("WM_CHANGE_STATE"));
    EXPECT_EQ(request.window, window);
    EXPECT_EQ(request.data.l[0], IconicState);
}

// Closing goes through the window manager only when one runs that takes
// _NET_CLOSE_WINDOW; otherwise the window gets WM_DELETE_WINDOW itself.
TEST_F(X11DesktopSessionTests, ClosingGoesThroughALiveWindowManagerThatTakesIt) {
    enum class Manager { none, closes, died, cannotClose };
    for (const auto manager : {Manager::none, Manager::closes, Manager::died, Manager::cannotClose}) {
        SCOPED_TRACE(static_cast<int>(manager));
        // wm stands in for the window manager's side of the root.
        test::X11TestClient wm(xvfb.name()), app(xvfb.name());
        const Window window = app.createWindow(0, 0, 100, 100, "a", "A", "a", 0);
        const Window root = wm.root();
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED"}) {
            XDeleteProperty(wm.display(), root, wm.atom(name));
        }
        if (manager != Manager::none) {
            const Window check = XCreateSimpleWindow(wm.display(), root, 0, 0, 1, 1, 0, 0, 0);
            for (const Window holder : {root, check}) {
                XChangeProperty(wm.display(), holder, wm.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(&check), 1);
            }
            std::vector<long> supported{static_cast<long>(wm.atom("_NET_ACTIVE_WINDOW"))};
            if (manager != Manager::cannotClose) supported.push_back(static_cast<long>(wm.atom("_NET_CLOSE_WINDOW")));
            XChangeProperty(wm.display(), root, wm.atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(supported.data()),
                            static_cast<int>(supported.size()));
            if (manager == Manager::died) XDestroyWindow(wm.display(), check);
        }
        wm.setClientLists({window});
        XSelectInput(wm.display(), root, SubstructureRedirectMask);
        XSync(wm.display(), False);
        XSync(app.display(), False);

        X11DesktopSession(xvfb.name()).closeWindow(window);

        if (manager == Manager::closes) {
            ASSERT_TRUE(wm.waitUntil([&] { return !wm.messages().empty(); })) << "no request arrived";
            const auto& request = wm.messages().front();
            EXPECT_EQ(request.message_type, wm.atom("_NET_CLOSE_WINDOW"));
            EXPECT_EQ(request.window, window);
            EXPECT_EQ(request.data.l[1], 2);
        } else {
            ASSERT_TRUE(app.waitUntil([&] { return app.deleteRequested(window); })) << "no request arrived";
        }
        // One request, to one side only: the session sent it before it
        // returned, so both sides hold whatever they will get.
        wm.drain();
        app.drain();
        const std::size_t atRoot = manager == Manager::closes ? 1 : 0;
        EXPECT_EQ(wm.messages().size(), atRoot);
        EXPECT_EQ(app.messages().size(), 1 - atRoot);
    }
}

TEST(X11DesktopSessionLostTests, EachCallOnAKilledServerIsAnErrorNotAnExit) {
    using Call = void (*)(X11DesktopSession&);
    const std::vector<std::pair<std::string, Call>> calls{
        {"windows", [](X11DesktopSession& s) { s.windows(); }},
        {"monitors", [](X11DesktopSession& s) { s.monitors(); }},
        {"activateWindow", [](X11DesktopSession& s) { s.activateWindow(1); }}};
    for (const auto& [what, call] : calls) {
        // A server per call: only the first call after the loss meets the
        // dead connection; later ones reconnect by number, which another
        // test's server may have taken by then.
        test::VirtualDisplay xvfb;
        if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb is not available";
        X11DesktopSession session(xvfb.name());
        ASSERT_EQ(session.monitors().size(), 1u) << what;
        xvfb.stop();
        try {
            call(session);
            ADD_FAILURE() << what << " succeeded on a dead display";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "X11") << what;
            EXPECT_EQ(error.message(), "Lost the connection to X display " + xvfb.name() + ".") << what;
        }
    }
}

TEST(X11DesktopSessionLostTests, ADisplayNoServerCanHoldIsAPlainError) {
    // An X server picking its own number stays below 65536 - 6000.
    try {
        X11DesktopSession(":59999").windows();
        ADD_FAILURE() << "opened a display nobody serves";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "X11");
        EXPECT_EQ(error.message(), "Cannot open X display :59999.");
    }
}

TEST_F(X11DesktopSessionTests, ADroppedConnectionIsAnErrorAndTheNextCallReconnects) {
    const Window window = client->createWindow(0, 0, 100, 100, "a", "A", "a", 0);
    client->setClientLists({window});
    X11DesktopSession session(xvfb.name());
    const auto before = test::openDescriptors();
    ASSERT_EQ(session.windows().size(), 1u);
    const auto opened = test::descriptorsOpenedSince(before);
    ASSERT_EQ(opened.size(), 1u) << "the session's connection is its one new descriptor";
    ASSERT_TRUE(opened.front().target.starts_with("socket:")) << opened.front().target;

    // The connection breaks under the session while the server lives on.
    ::shutdown(opened.front().fd, SHUT_RDWR);
    try {
        session.windows();
        ADD_FAILURE() << "a call on a dropped connection succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "X11");
        EXPECT_EQ(error.message(), "Lost the connection to X display " + xvfb.name() + ".");
    }
    const auto windows = session.windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows.front().id, window);
}

TEST(X11DesktopSessionAppsTests, ApplicationFoldersInOrderWithTheFirstFolderWinning) {
    test::TempDir root;
    const auto system = root.path() / "system", local = root.path() / "local", home = root.path() / "home";
    auto write = [](const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    const std::string app = "[Desktop Entry]\nType=Application\nExec=prog\nName=";
    write(system / "applications" / "viewer.desktop", app + "System Viewer\n");
    write(local / "applications" / "viewer.desktop", app + "Local Viewer\n");
    write(local / "applications" / "editor.desktop", "[Desktop Entry]\nType=Application\nHidden=true\n");
    write(home / "applications" / "editor.desktop", app + "Home Editor\n");
    write(home / "applications" / "kde" / "term.desktop", app + "Terminal\n");
    write(home / "applications" / "notes.txt", app + "Not An Entry\n");
    write(home / "applications" / "link.desktop", "[Desktop Entry]\nType=Link\nURL=x\n");

    ScopedEnvironment dirs("XDG_DATA_DIRS", system.string() + ":relative/ignored:" + local.string());
    ScopedEnvironment dataHome("XDG_DATA_HOME", home.string());
    EXPECT_EQ(X11DesktopSession::applicationFolders(),
              (std::vector<std::string>{(system / "applications").string(), (local / "applications").string(),
                                        (home / "applications").string()}));
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& entry : X11DesktopSession().installedApps()) listed.emplace_back(entry.id, entry.name);
    // editor.desktop is deleted in an earlier folder, which hides the later one.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"viewer.desktop", "System Viewer"},
                                                                         {"kde-term.desktop", "Terminal"}}));
}

TEST(X11DesktopSessionAppsTests, LaunchRunsExecDetachedInASessionOfItsOwn) {
    test::TempDir dir;
    const auto fifo = dir.path() / "report";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    DesktopEntry entry;
    entry.id = "report.desktop";
    entry.name = "Report";
    entry.exec = "/bin/sh -c \"cat /proc/\\$\\$/stat > " + fifo.string() + "\" %U";
    const LaunchedProcess launched = X11DesktopSession(":0").launch(entry);
    // The program waits for our end of the FIFO, so it runs now.
    EXPECT_TRUE(launched.running());
    long heldPid = 0;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(launched.pidfd()));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("Pid:", 0) == 0) heldPid = std::stol(line.substr(4));
    }

    // Opening blocks until the program opens its end.
    std::ifstream in(fifo);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat);
    long pid = 0;
    fields >> pid;
    fields.str(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    EXPECT_NE(session, ::getsid(0));
    EXPECT_NE(parent, ::getpid());
    // The handle holds the program itself, not the child that forked it.
    EXPECT_EQ(heldPid, pid);
    pollfd ended{launched.pidfd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 60'000), 1);
    EXPECT_FALSE(launched.running());
}

TEST(X11DesktopSessionAppsTests, ALaunchThatCannotStartIsAnError) {
    for (const std::string exec : {"/nonexistent/program", "no-such-program-anywhere-7f3a", "prog \"open"}) {
        DesktopEntry entry;
        entry.id = "bad.desktop";
        entry.exec = exec;
        EXPECT_THROW(X11DesktopSession().launch(entry), Error) << exec;
    }
}

}  // namespace
}  // namespace velto
