"""Reading and pressing another program's controls through AT-SPI
(python3-pyatspi, run with Debian's /usr/bin/python3), as assistive
technology does: the program's accessible tree is walked by role and name,
and buttons, tabs and menu items are pressed by their first action.

The caller runs under a session bus that the program shares (dbus-run-session),
and the program exposes its tree (Qt: QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1)."""

import pyatspi
from gi.repository import Atspi

from checks import wait_until

# A tree read while the program rebuilds it may hold objects that are gone;
# pyatspi reports that as a GLib error or a lookup failure, so any error of a
# read means "not there (any more)".
_GONE = Exception


def application(name):
    """The accessible application called `name`, or None."""
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(index)
            if app is not None and app.name == name:
                # Read live: a cached state changes only when this process
                # runs its event loop, which a polling test does not.
                app.set_cache_mask(Atspi.Cache.NONE)
                return app
        except _GONE:
            continue
    return None


def descendants(node, limit=4000):
    """Every object under `node`, breadth first, at most `limit` of them."""
    found, queue = [], [node]
    while queue and len(found) < limit:
        current = queue.pop(0)
        try:
            count = current.childCount
        except _GONE:
            continue
        for index in range(count):
            try:
                child = current.getChildAtIndex(index)
            except _GONE:
                continue
            if child is not None:
                found.append(child)
                queue.append(child)
    return found


def role_name(node):
    try:
        return node.getRoleName()
    except _GONE:
        return ""


def name_of(node):
    try:
        return node.name or ""
    except _GONE:
        return ""


def find(node, name=None, roles=None, contains=None):
    """The first object under `node` with that exact name (or a name that
    contains `contains`) and one of the given role names, or None."""
    for child in descendants(node):
        child_name = name_of(child)
        if name is not None and child_name != name:
            continue
        if contains is not None and contains not in child_name and contains not in text_of(child):
            continue
        if roles is not None and role_name(child) not in roles:
            continue
        return child
    return None


def wait_find(node_source, timeout=60, **criteria):
    """Waits until an object matching `criteria` is under the node that
    `node_source()` answers (the tree may not exist yet); answers it or None."""
    def look():
        node = node_source()
        return find(node, **criteria) if node is not None else None
    return wait_until(look, timeout=timeout)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, -1)
    except _GONE:
        return ""


def has_state(node, state):
    try:
        node.clear_cache()
        return node.getState().contains(state)
    except _GONE:
        return False


def is_checked(node):
    return has_state(node, pyatspi.STATE_CHECKED)


def is_showing(node):
    return has_state(node, pyatspi.STATE_SHOWING)


def centre(node):
    """The middle of the object on the screen, (x, y)."""
    extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return extents.x + extents.width // 2, extents.y + extents.height // 2


def press(node):
    """Runs the object's first action (press, toggle, click); true when it was taken."""
    try:
        action = node.queryAction()
        return action.nActions > 0 and bool(action.doAction(0))
    except _GONE:
        return False


class FocusEvents:
    """The objects that gained focus, as the program reports them. Popup
    menus are not children of their application in the tree, so a menu is
    reached through the focus of one of its items. Events arrive only while
    `wait` runs the GLib loop, on the caller's thread."""

    def __init__(self):
        from gi.repository import GLib
        self._context = GLib.MainContext.default()
        self.sources = []
        pyatspi.Registry.registerEventListener(self._noted, "object:state-changed:focused")
        # Wakes the loop now and then so that a deadline is noticed.
        self._tick = GLib.timeout_add(100, lambda: True)

    def _noted(self, event):
        if event.detail1:
            self.sources.append(event.source)

    def mark(self):
        return len(self.sources)

    def wait(self, test, start=0, timeout=60):
        """The first object focused at or after index `start` that passes `test`, or None."""
        import time
        deadline = time.monotonic() + timeout
        index = start
        while True:
            while index < len(self.sources):
                if test(self.sources[index]):
                    return self.sources[index]
                index += 1
            if time.monotonic() >= deadline:
                return None
            self._context.iteration(True)

    def close(self):
        from gi.repository import GLib
        pyatspi.Registry.deregisterEventListener(self._noted, "object:state-changed:focused")
        GLib.source_remove(self._tick)
