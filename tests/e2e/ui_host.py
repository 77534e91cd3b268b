"""The window app, the real `VeltoMacAmbervale` with a display, on a private
Xvfb desktop (openbox, a `trayer` tray) under its own D-Bus session, driven
the way its owner would: tray menu items, tabs and buttons are read and
pressed through AT-SPI, keys typed and windows inspected with the X tools.

- The tray's "Accept Connections" opens the ports; "Copy PIN" puts the PIN
  on the clipboard, and OpenSSH logs in with what `xclip` reads there.
- A foreign listener on the SSH port brings "Port in use" naming its pid:
  Escape keeps it; "Stop and continue" ends it and accepting starts.
- "Open Ambervale…" restores the minimised window, at its tab, as the active one.
- A second launch with a URL exits 0; the first one takes the URL.
- Quit exits 0 after accepting stopped, with no "accepting.flag" left.
- `--headless` with a display shows no window; with no tray the window
  shows alone."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

import session_bus  # noqa: E402
from desktop_session import Desktop  # noqa: E402
from checks import Checks, skip, wait_until  # noqa: E402
from headless_host import Host, free_ports, listening  # noqa: E402
from scratch import scratch_parent  # noqa: E402

try:
    import atspi_tree as at  # noqa: E402
except ImportError:  # no python3-pyatspi: main() skips and says so
    at = None

TOOLS = ("Xvfb", "openbox", "trayer", "wmctrl", "xdotool", "xprop", "xclip", "ssh", "sshpass", "lsof")
APP = "VeltoMacAmbervale"
TITLE = "Velto Mac Ambervale"
TABS = ("Connection", "Account", "Network", "Settings", "Scripts", "MCP", "Skills", "Logs")
SECRET = "e2e-code-not-for-logs"


class WindowHost(Host):
    """The host with its window: the headless host's options without --headless."""

    def __init__(self, build, home, ports, desktop, runtime_dir):
        super().__init__(build, home, ports, extra_env={
            "DISPLAY": desktop.display,
            "XDG_RUNTIME_DIR": runtime_dir,
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        })

    def arguments(self):
        return [a for a in super().arguments() if a != "--headless"]

    def flag_path(self):
        return os.path.join(os.path.dirname(self.log_path()), "accepting.flag")

    def logged(self, text, timeout=60):
        return self.wait_for_log(text, timeout=timeout)


def new_home(scratch, name):
    home = os.path.join(scratch, name)
    runtime_dir = os.path.join(home, "run")
    os.makedirs(runtime_dir, mode=0o700)
    return home, runtime_dir


def ssh_banner(port):
    """The first line the SSH port sends, or ""."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.settimeout(30)
            return s.recv(256).split(b"\r\n")[0].decode("ascii", "replace")
    except OSError:
        return ""


def ssh_login(port, pin):
    args = ["sshpass", "-p", pin, "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30",
            "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-p", str(port),
            "velto@127.0.0.1", "echo ui-login"]
    return subprocess.run(args, capture_output=True, timeout=300)


class ForeignListener:
    """Someone else's program on a port: a Python listener of the test's own.
    It reuses the address, as servers do, since the SSH login just before
    leaves the port in TIME_WAIT."""

    CODE = ("import socket, sys\n"
            "s = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
            "s.listen()\n"
            "print('ready', flush=True)\n"
            "while True:\n"
            "    s.accept()[0].close()\n")

    def __init__(self, port):
        self.process = subprocess.Popen(["/usr/bin/python3", "-c", self.CODE, str(port)], stdout=subprocess.PIPE,
                                        text=True)
        self.ready = self.process.stdout.readline().strip() == "ready"

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class Window:
    """The running app as its owner sees it: its accessible tree, its main
    X window, its tray icon and the tray's menu."""

    def __init__(self, desktop, events):
        self.desktop = desktop
        self.events = events
        self.app = None
        self.popup = None

    def appear(self):
        self.app = wait_until(lambda: at.application(APP), timeout=120)
        return self.app is not None and at.wait_find(lambda: self.app, name="Copy PIN", timeout=120) is not None

    def main_window(self):
        ids = wait_until(lambda: self.desktop.visible_windows(f"^{TITLE}$"), timeout=60)
        return ids[0] if ids else None

    def own_windows(self):
        return set(self.desktop.windows(class_name=APP))

    def tray_icon(self):
        """The app's small shown window other than its main window: the icon the tray embeds."""
        main = set(self.desktop.windows(name=f"^{TITLE}$"))
        for window in set(self.desktop.visible_windows_of_class(APP)) - main:
            geometry = self.desktop.geometry(window)
            if geometry and geometry[2] <= 64 and geometry[3] <= 64:
                return window
        return None

    def find(self, **criteria):
        return at.find(self.app, **criteria)

    def wait_find(self, timeout=60, **criteria):
        return at.wait_find(lambda: self.app, timeout=timeout, **criteria)

    def open_menu(self):
        """Clicks the tray icon and answers the menu's accessible object once
        the keyboard moves into it, or None."""
        icon = self.tray_icon()
        if icon is None:
            return None
        before = set(self.desktop.visible_windows_of_class(APP))
        x, y, width, height = self.desktop.geometry(icon)
        mark = self.events.mark()
        self.desktop.click(x + width // 2, y + height // 2)
        popup = wait_until(lambda: set(self.desktop.visible_windows_of_class(APP)) - before, timeout=60)
        if not popup:
            return None
        self.popup = popup
        # The pointer on an item makes it the menu's current one, which is
        # announced as focus; the text items take no focus, so the pointer
        # walks down the menu until one item does.
        geometry = self.desktop.geometry(next(iter(popup)))
        if geometry is None:  # the menu closed again at once
            return None
        x, y, width, height = geometry
        for offset in range(8, height, 12):
            self.desktop.run(["xdotool", "mousemove", "--sync", str(x + width // 2), str(y + offset)])
            item = self.events.wait(lambda s: at.role_name(s) == "menu item", start=mark, timeout=3)
            if item is not None:
                return item.parent
        return None

    def menu_items(self):
        """The names of the tray menu's items, top to bottom, and the menu; closed again by Escape."""
        menu = self.open_menu()
        if menu is None:
            return [], None
        return [at.name_of(child) for child in at.descendants(menu) if at.role_name(child) == "menu item"], menu

    def choose(self, name, timeout=30, ends_app=False):
        """Opens the tray menu and presses the item called `name`; true when it was there.
        The menu follows the runtime's state a moment after the ports do (an
        item that changes with accepting may not have changed yet), so a
        missing item is looked for again in a newly opened menu until `timeout`.
        An item that `ends_app` takes its menu with it, so no Escape is typed
        after it: Qt's accessibility bridge holds a copy of each key event
        until the registry answers and never frees one the exit overtakes,
        which LeakSanitizer reports as our leak."""
        found = {}

        def item_shown():
            menu = self.open_menu()
            if menu is None:
                return False
            found["item"] = next((c for c in at.descendants(menu) if at.name_of(c) == name), None)
            if found["item"] is None:
                self.close_menu()
                return False
            return True

        if not wait_until(item_shown, timeout=timeout):
            return False
        pressed = at.press(found["item"])
        # An item pressed through AT-SPI runs its action and leaves the menu open.
        if ends_app:
            self.popup = None
        else:
            self.close_menu()
        return pressed

    def close_menu(self):
        """Escape into the open menu, and its window gone."""
        if not self.popup:
            return
        shown = lambda: set(self.desktop.visible_windows_of_class(APP)) & self.popup  # noqa: E731
        if shown():
            self.desktop.run(["xdotool", "key", "Escape"])
            wait_until(lambda: not shown(), timeout=30)
        self.popup = None

    def tab(self, title):
        return self.find(name=title, roles=("check box", "page tab", "push button", "toggle button"))

    def selected_tabs(self):
        return [title for title in TABS if (node := self.tab(title)) is not None and at.is_checked(node)]


def check_window_app(build, scratch, checks):
    desktop = Desktop(scratch, tray=True)
    host = listener = events = None
    try:
        checks.expect(desktop.start(), "openbox and trayer run on the private display")
        home, runtime_dir = new_home(scratch, "window-home")
        ssh, agent, *_ = ports = free_ports(5)
        host = WindowHost(build, home, ports, desktop, runtime_dir)
        events = at.FocusEvents()
        window = Window(desktop, events)
        host.start()
        if not checks.expect(window.appear(), "the app's window shows its controls through AT-SPI"):
            print(host.stderr())
            return
        main = window.main_window()
        checks.expect(main is not None, "the main window is on the screen")
        checks.expect(window.tray_icon() is not None, "the tray holds the app's icon")
        checks.expect(not listening(ssh) and not listening(agent), "nothing listens before accepting starts")

        # Tabs: pressing one selects it, and only it.
        for title in ("Network", "Logs", "Connection"):
            node = window.tab(title)
            checks.expect(node is not None and at.press(node)
                          and wait_until(lambda: window.selected_tabs() == [title], timeout=30),
                          f"pressing the {title} tab selects it alone", window.selected_tabs())

        # The tray menu reads the runtime; "Accept Connections" opens the ports.
        items, _ = window.menu_items()
        window.close_menu()
        pins = [m.group(1) for name in items if (m := re.fullmatch(r"PIN (\d{4,8})", name))]
        checks.expect(items[:2] == ["Open Ambervale\u2026", "Accept Connections"] and len(pins) == 1
                      and "Quit" in items, "the tray menu offers to accept and shows the PIN", items)
        checks.expect(window.choose("Accept Connections"), "the tray's Accept Connections is pressed")
        checks.expect(wait_until(lambda: listening(ssh) and listening(agent), timeout=120),
                      "accepting opens the SSH and agent ports")
        checks.expect(ssh_banner(ssh).startswith("SSH-2.0-"), "the SSH port answers as an SSH server")
        items, _ = window.menu_items()
        window.close_menu()
        checks.expect("Stop Accepting" in items, "the tray menu now offers to stop", items)

        # "Copy PIN" → the clipboard → an OpenSSH login.
        copy = window.find(name="Copy PIN", roles=("push button",))
        checks.expect(copy is not None and at.press(copy), "Copy PIN is pressed")
        clipboard = wait_until(lambda: desktop.run(["xclip", "-o", "-selection", "clipboard"]).stdout.strip(),
                               timeout=30)
        checks.expect(bool(pins) and clipboard == pins[0], "the clipboard holds the PIN the menu shows",
                      (clipboard, pins))
        login = ssh_login(ssh, clipboard or "0000")
        checks.expect(login.returncode == 0 and login.stdout == b"ui-login\n", "OpenSSH logs in with the copied PIN",
                      login.stderr[-400:])

        checks.expect(window.choose("Stop Accepting") and wait_until(lambda: not listening(ssh), timeout=120),
                      "the tray's Stop Accepting closes the ports")

        # Someone else's listener on the SSH port.
        listener = ForeignListener(ssh)
        checks.expect(listener.ready, "a foreign program listens on the SSH port")
        pid = listener.process.pid
        holder = f"python3 (pid {pid}) on :{ssh}"
        checks.expect(window.choose("Accept Connections"), "accepting is asked for again")
        message = window.wait_find(contains=holder, timeout=120)
        checks.expect(message is not None, "the Port in use alert names the listener and its pid", holder)
        box = wait_until(lambda: desktop.visible_windows("^Port in use$"), timeout=60)
        checks.expect(bool(box) and desktop.key(box[0], "Escape"), "Escape is typed into the alert")
        checks.expect(wait_until(lambda: not desktop.visible_windows("^Port in use$"), timeout=60),
                      "Escape closes the alert")
        checks.expect(host.logged("Accepting cancelled \u2014 still in use: " + holder),
                      "Escape cancels accepting, as logged")
        checks.expect(listener.process.poll() is None, "Escape leaves the listener running")

        checks.expect(window.choose("Accept Connections"), "accepting is asked for a third time")
        stop = window.wait_find(name="Stop and continue", roles=("push button",), timeout=120)
        checks.expect(stop is not None and at.press(stop), "Stop and continue is pressed")
        try:
            ended = listener.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            ended = None
        checks.expect(ended is not None, "Stop and continue ends the listener", ended)
        checks.expect(wait_until(lambda: ssh_banner(ssh).startswith("SSH-2.0-"), timeout=120),
                      "accepting starts on the freed SSH port")

        # "Open Ambervale…" restores the minimised window at its tab.
        network = window.tab("Network")
        checks.expect(network is not None and desktop.click(*at.centre(network))
                      and wait_until(lambda: window.selected_tabs() == ["Network"], timeout=30),
                      "the Network tab is clicked before minimising", window.selected_tabs())
        desktop.run(["xdotool", "windowminimize", "--sync", str(main)])
        checks.expect(wait_until(lambda: "_NET_WM_STATE_HIDDEN" in desktop.window_state(main), timeout=30),
                      "the window is minimised")
        checks.expect(window.choose("Open Ambervale\u2026"), "the tray's Open Ambervale… is pressed")
        checks.expect(wait_until(lambda: desktop.active_window() == main
                                 and "_NET_WM_STATE_HIDDEN" not in desktop.window_state(main), timeout=60),
                      "the window is restored and active", (desktop.active_window(), main))
        checks.expect(window.selected_tabs() == ["Network"], "the window keeps its tab", window.selected_tabs())

        # A second launch hands its URL over and ends.
        url = f"veltomac://oauth/callback?code={SECRET}&state=e2e"
        second = subprocess.run([host.binary, url], env=host.env, cwd=home, capture_output=True, timeout=120)
        checks.expect(second.returncode == 0, "a second launch with a URL exits 0", second.stderr[-400:])
        checks.expect(host.logged("open URL dropped scheme=veltomac"), "the running app takes the URL")
        checks.expect(SECRET not in host.log(), "the URL's query is not logged")

        # Quit, from the window as it was at launch, whatever the check above found.
        desktop.run(["xdotool", "windowactivate", "--sync", str(main)])
        checks.expect(os.path.exists(host.flag_path()), "accepting.flag marks accepting before the quit")
        checks.expect(window.choose("Quit", ends_app=True), "the tray's Quit is pressed")
        try:
            status = host.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = None
        checks.expect(status == 0, "Quit exits 0", status)
        log = host.log()
        checks.expect("stop accepting" in log and "clean exit" in log, "Quit stops accepting and marks a clean exit")
        checks.expect(not os.path.exists(host.flag_path()), "no accepting.flag is left")
        checks.expect(not listening(ssh), "the SSH port is closed after the quit")
    finally:
        if checks.failures and host:
            host.print_log_tail()
        if events:
            events.close()
        if listener:
            listener.stop()
        if host:
            host.stop()
        desktop.stop()


def check_headless_with_display(build, scratch, checks):
    desktop = Desktop(scratch, tray=True)
    host = None
    try:
        checks.expect(desktop.start(), "a second desktop with a tray runs")
        home, runtime_dir = new_home(scratch, "headless-home")
        host = Host(build, home, extra_env={"DISPLAY": desktop.display,
                                                           "XDG_RUNTIME_DIR": runtime_dir})
        host.start_and_wait(checks)
        checks.expect(desktop.windows(class_name=APP) == [], "--headless with a display shows no window")
    finally:
        if host:
            host.stop()
        desktop.stop()


def check_without_tray(build, scratch, checks):
    desktop = Desktop(scratch, tray=False)
    host = events = None
    try:
        checks.expect(desktop.start() and not desktop.has_tray(), "a desktop without a tray runs")
        home, runtime_dir = new_home(scratch, "no-tray-home")
        host = WindowHost(build, home, free_ports(5), desktop, runtime_dir)
        events = at.FocusEvents()
        window = Window(desktop, events)
        host.start()
        checks.expect(window.appear(), "without a tray the window shows")
        main = window.main_window()
        checks.expect(main is not None and window.own_windows() == {main}, "the window is the app's only window",
                      window.own_windows())
        # The runtime starts once the window has its first frame; the clean
        # exit is the runtime's to log.
        checks.expect(host.logged("[runtime] launch "), "the runtime starts after the window")
        checks.expect(terminated(host) == 0 and "clean exit" in host.log(), "SIGTERM ends the window app cleanly",
                      host.process.returncode)
        check_sigterm_at_first_sight(build, scratch, desktop, checks)
    finally:
        if events:
            events.close()
        if host:
            host.stop()
        desktop.stop()


def terminated(host):
    """Sends SIGTERM and returns the exit status, or None after a minute."""
    host.process.terminate()
    try:
        return host.process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        return None


def check_sigterm_at_first_sight(build, scratch, desktop, checks):
    """A SIGTERM sent the moment the window is on the screen, which may be
    before the runtime has started, still ends the app by its Quit."""
    home, runtime_dir = new_home(scratch, "first-sight-home")
    host = WindowHost(build, home, free_ports(5), desktop, runtime_dir)
    try:
        host.start()
        shown = wait_until(lambda: desktop.visible_windows(f"^{TITLE}$"), timeout=120)
        checks.expect(bool(shown), "a second window app shows its window")
        status = terminated(host)
        checks.expect(status == 0, "SIGTERM as the window first shows ends the app with status 0", status)
    finally:
        host.stop()


def run_window_test(prefix, tools, run, missing=None):
    """Runs run(build, scratch, checks) on a session bus of its own, in a
    scratch folder removed afterwards, and exits with the checks' verdict;
    exits 77 saying why when a tool, the bus or AT-SPI is missing (or
    `missing` names something else the caller lacks). The build folder is
    the script's first argument."""
    build = sys.argv[1]
    for tool in tools:
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/install-deps.sh installs it)")
    if missing:
        skip(missing)
    reason = session_bus.missing()
    if reason:
        skip(reason)
    if at is None:
        skip("python3-pyatspi is not installed")
    scratch = session_bus.enter(tempfile.mkdtemp(prefix=prefix, dir=scratch_parent(build)))
    checks = Checks()
    try:
        if checks.expect(session_bus.own_accessibility_bus(scratch),
                         "the accessibility bus is this session's own", session_bus.accessibility_address()):
            run(build, scratch, checks)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    checks.finish()


def check_window_host(build, scratch, checks):
    check_window_app(build, scratch, checks)
    check_headless_with_display(build, scratch, checks)
    check_without_tray(build, scratch, checks)


def main():
    run_window_test("ui-host-", TOOLS, check_window_host)


if __name__ == "__main__":
    main()
