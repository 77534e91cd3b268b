"""A private X desktop for end-to-end tests of the window app: Xvfb, the
openbox window manager and, when asked for, a `trayer` system tray, each
waited for by what it announces on the X server (the window manager's check
window, the tray's selection owner), and read back with the X tools
(`xdotool`, `xprop`)."""

import ctypes
import os
import re
import subprocess

from checks import wait_until
from processes import stop_all
from window_manager import start_openbox
from xvfb import start_xvfb

_x11 = None


def _xlib():
    global _x11
    if _x11 is None:
        _x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        _x11.XOpenDisplay.restype = ctypes.c_void_p
        _x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        _x11.XInternAtom.restype = ctypes.c_ulong
        _x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        _x11.XGetSelectionOwner.restype = ctypes.c_ulong
        _x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        _x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return _x11


def selection_owner(display, selection):
    """The window that owns an X selection on `display`, or 0."""
    x11 = _xlib()
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        return 0
    try:
        atom = x11.XInternAtom(connection, selection.encode(), 0)
        return x11.XGetSelectionOwner(connection, atom)
    finally:
        x11.XCloseDisplay(connection)


class Desktop:
    TRAY_SELECTION = "_NET_SYSTEM_TRAY_S0"

    def __init__(self, root, tray=True, screen="1280x800x24"):
        self.server, self.display = start_xvfb(screen)
        self.env = dict(os.environ, DISPLAY=self.display, HOME=root)
        self.processes = []
        self.tray = None
        self.tray_wanted = tray

    def run(self, argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60)

    def start(self):
        """Starts the window manager and the tray; true once both are there."""
        if not start_openbox(self.env, self.processes):
            return False
        if not self.tray_wanted:
            return True
        self.tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                      "--height", "32", "--SetDockType", "true"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(self.tray)
        return bool(wait_until(lambda: selection_owner(self.display, self.TRAY_SELECTION)))

    def has_tray(self):
        return selection_owner(self.display, self.TRAY_SELECTION) != 0

    def windows(self, name=None, class_name=None):
        """Ids of the windows whose title (or class) matches the pattern."""
        if class_name is not None:
            found = self.run(["xdotool", "search", "--class", class_name])
        else:
            found = self.run(["xdotool", "search", "--name", name])
        return [int(line) for line in found.stdout.split()]

    def visible_windows(self, name):
        found = self.run(["xdotool", "search", "--onlyvisible", "--name", name])
        return [int(line) for line in found.stdout.split()]

    def visible_windows_of_class(self, class_name):
        found = self.run(["xdotool", "search", "--onlyvisible", "--class", class_name])
        return [int(line) for line in found.stdout.split()]

    def active_window(self):
        """The window the window manager names as active (_NET_ACTIVE_WINDOW), or None."""
        text = self.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"]).stdout
        match = re.search(r"window id # (0x[0-9a-fA-F]+)", text)
        return int(match.group(1), 16) if match else None

    def window_state(self, window):
        """The atoms of a window's _NET_WM_STATE."""
        text = self.run(["xprop", "-id", str(window), "_NET_WM_STATE"]).stdout
        return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", text))

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen, or None."""
        text = self.run(["xdotool", "getwindowgeometry", "--shell", str(window)]).stdout
        values = dict(re.findall(r"^([A-Z]+)=(-?\d+)$", text, re.M))
        if not {"X", "Y", "WIDTH", "HEIGHT"} <= set(values):
            return None
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def click(self, x, y, button=1):
        return self.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button)]).returncode == 0

    def key(self, window, keys):
        """Activates `window` and types the key there, as a person would."""
        self.run(["xdotool", "windowactivate", "--sync", str(window)])
        return self.run(["xdotool", "key", "--clearmodifiers", keys]).returncode == 0

    def stop_tray(self):
        if self.tray and self.tray.poll() is None:
            self.tray.terminate()
            self.tray.wait(timeout=30)
        return wait_until(lambda: not self.has_tray())

    def stop(self):
        stop_all(self.processes + [self.server])
