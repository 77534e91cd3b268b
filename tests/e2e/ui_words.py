"""What the window says, read the way a screen reader reads it: the real
`VeltoMacAmbervale` with its window on a private Xvfb desktop (openbox, a
`trayer` tray) under its own D-Bus session with no keyring, signed in to the
stand-in cloud, accepting connections, and capturing its display for a
client, so that each tab shows what an owner sees on a working day. Every
tab is opened, and the MCP editor sheet, the Scripts file chooser and the
script editor sheet it leads to; every name, text and description under the
window, and every item of the tray's menu, is read through AT-SPI.

- No text speaks of another desktop: none holds "Mac", "Keychain",
  "Application Support", "Sign in with Apple", ".command", "Finder",
  "System Settings", "Ajustes", "Itens de Login" or "Bonjour", apart from
  the product's name and the texts clients read on the wire, which the
  short list ON_THE_WIRE names.
- The Scripts, MCP and Skills tabs name their real folders under
  ~/.local/share/VeltoMacAmbervale; the MCP tab says that, with no keyring
  on the bus, env values are kept in a file only its owner reads.
- Settings names the X display in DISPLAY and whether it offers XTest.
- The Logs tab opens at its newest line and shows the display capture
  starting, with the display's RandR name; a client still reads the main display as "Built-in / Main" from
  "mac.displays.list", as it always has.
- A host listening on 127.0.0.1 offers no address on the Network tab, and
  the log says mDNS through Avahi.
- The Connection tab says what SFTP shows (the projects folder as /, and
  /tmp) and that shells see the whole account."""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, HERE)

import agent_client  # noqa: E402
from checks import wait_until  # noqa: E402
from cloud_standin_process import StandIn  # noqa: E402
from desktop_session import Desktop  # noqa: E402
from headless_host import free_ports, listening  # noqa: E402
import ui_account  # noqa: E402
import ui_host  # noqa: E402
from ui_host import TABS, Window, WindowHost, new_home  # noqa: E402

at = ui_host.at
TOOLS = ("Xvfb", "openbox", "trayer", "wmctrl", "xdotool", "xprop")

# Words of another desktop. "Mac" is a word of its own, with its plural
# ("mac.stream.setTarget" is a method name); the others are phrases, the
# names of that desktop's capture and input interfaces, its settings places
# as the Portuguese log lines named them, and its name for mDNS.
FOREIGN = re.compile(r"\bMacs?\b|Keychain|Application Support|Sign in with Apple|\.command\b|Finder|System Settings"
                     r"|Screen Recording|ScreenCaptureKit|SCStream|\bTCC\b|CGEvent"
                     r"|Ajustes|Itens de Login|Bonjour")

# What may keep one of those words, cut out of a text before it is judged:
# the product's name, and texts a client reads on the wire as the host sends
# them (method results, error texts), which the log lines quote.
ON_THE_WIRE = (
    "Velto Mac Ambervale",     # the product's name
    "Mac Ambervale",           # its short form, as the editor extension's command and the host's errors name it
)


def judged(text):
    for allowed in ON_THE_WIRE:
        text = text.replace(allowed, "")
    return text


def description_of(node):
    try:
        return node.description or ""
    except Exception:  # gone while the tree changed
        return ""


def texts_under(node, limit=20000):
    """Every name, text and description under `node`."""
    found = set()
    for child in [node] + at.descendants(node, limit=limit):
        for text in (at.name_of(child), at.text_of(child), description_of(child)):
            if text:
                found.add(text)
    return found


def foreign_words(texts):
    """(word, text) for each text that holds a word of another desktop."""
    hits = []
    for text in sorted(texts):
        for match in FOREIGN.finditer(judged(text)):
            hits.append((match.group(0), text if len(text) < 300 else excerpt(text, match.group(0))))
    return hits


def excerpt(text, word):
    """The line of a long text (the log) that holds `word`."""
    for line in judged(text).splitlines():
        if word in line:
            return line
    return text[:300]


def start_capture(host, pin, checks):
    """A client makes the main display the stream target; answers what
    "mac.displays.list" told it."""
    client = agent_client.PinnedClient(host.ports[1], pin)
    try:
        displays = client.result("mac.displays.list")
        main = [d for d in displays if d.get("isMain")] or displays
        target = client.result("mac.stream.setTarget", {"kind": "display", "displayID": main[0]["displayID"]})
        checks.expect(target.get("kind") == "display", "a client makes the display the stream target", target)
        return displays
    finally:
        client.sock.close()


def log_scroll(owner):
    """(value, maximum) of the Logs tab's preview's scroll bar as a screen
    reader reads it, or None. The preview wraps its lines, so the one scroll
    bar it shows is the vertical one."""
    preview = owner.window.find(name="Log", roles=("text",))
    if preview is None:
        return None
    for node in at.descendants(preview):
        if at.role_name(node) != "scroll bar" or not at.is_showing(node):
            continue
        try:
            value = node.queryValue()
            return value.currentValue, value.maximumValue
        except Exception:  # gone while the tree changed
            continue
    return None


def check_log_at_newest_line(owner, checks):
    """The preview shows the end of the log: its scroll bar stands at the
    bottom of a text longer than the area."""
    scroll = wait_until(lambda: (s := log_scroll(owner)) is not None and s[1] > 0 and s[0] == s[1] and s,
                        timeout=60)
    checks.expect(bool(scroll), "the Logs tab opens at the newest line", log_scroll(owner))


def read_tab(owner, title, texts, checks):
    checks.expect(owner.open_tab(title), f"the {title} tab is selected")
    texts |= texts_under(owner.window.app)


def read_dialog(owner, tab, button, what, texts, checks):
    """Opens the dialog that `button` of `tab` shows, reads it and cancels it."""
    checks.expect(owner.open_tab(tab) and owner.press(button), f"{button} is pressed")
    dialog = wait_until(owner.dialog, timeout=60)
    checks.expect(dialog is not None, f"the {what} opens")
    if dialog is None:
        return
    texts |= texts_under(dialog)
    checks.expect(owner.press("Cancel", within=lambda: dialog) and wait_until(lambda: owner.dialog() is None,
                                                                               timeout=30),
                  f"Cancel closes the {what}")


def read_script_sheet(owner, home, texts, checks):
    """Picks a shell script in the Scripts file chooser, as the owner would
    by typing its path, and reads the chooser and the editor sheet it opens."""
    script = os.path.join(home, "Projects", "vpn-up.sh")
    os.makedirs(os.path.dirname(script), exist_ok=True)
    with open(script, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(script, 0o755)
    checks.expect(owner.open_tab("Scripts") and owner.press("Add file\u2026"), "Add file\u2026 is pressed")
    chooser = wait_until(owner.dialog, timeout=60)
    if not checks.expect(chooser is not None, "the Scripts file chooser opens"):
        return
    title = at.name_of(chooser)
    texts |= texts_under(chooser)
    field = at.wait_find(lambda: chooser, roles=("text", "entry"), timeout=30)
    checks.expect(owner.type_into(field, script) and owner.press("Add", within=lambda: chooser),
                  "the script's path is typed into the chooser and Add is pressed")
    sheet = wait_until(lambda: (d := owner.dialog()) is not None and at.name_of(d) != title and d, timeout=60)
    if not checks.expect(bool(sheet), "the script's editor sheet opens"):
        return
    texts |= texts_under(sheet)
    checks.expect("Path on this computer" in texts_under(sheet), "the sheet asks for the path on this computer")
    checks.expect(owner.press("Cancel", within=lambda: sheet) and wait_until(lambda: owner.dialog() is None,
                                                                              timeout=30),
                  "Cancel closes the editor sheet")


def shown_matching(texts, pattern):
    regex = re.compile(pattern)
    return [t for t in texts if regex.search(t)]


def check_folders_and_secrets(texts, home, checks):
    data = "~/.local/share/VeltoMacAmbervale/"
    for folder in ("Scripts", "MCP", "Skills"):
        checks.expect(shown_matching(texts, re.escape(data + folder + "/")),
                      f"the {folder} tab names its folder {data}{folder}/")
    secrets = os.path.join("~/.local/share/VeltoMacAmbervale", "secrets.json")
    checks.expect(shown_matching(texts, re.escape(secrets) + r".*only you"),
                  "the MCP tab says env values sit in the owner-only secrets file", secrets)


def check_settings(texts, desktop, checks):
    checks.expect(shown_matching(texts, r"^Reachable \u2014 DISPLAY=" + re.escape(desktop.display) + "$"),
                  "Settings says the X display in DISPLAY is reachable", desktop.display)
    checks.expect(shown_matching(texts, r"^XTest present$"), "Settings says the display offers XTest")


def check_capture_words(texts, displays, checks):
    names = [d.get("name") for d in displays if d.get("isMain")]
    checks.expect(names == ["Built-in / Main"], "mac.displays.list still names the main display \"Built-in / Main\"",
                  displays)
    checks.expect(shown_matching(texts, r"capture started \(setTarget\) display=\d+ screen "),
                  "the Logs tab shows the capture starting on the RandR output \"screen\"")


def check_network_and_log_words(texts, checks):
    """The host listens on 127.0.0.1 alone: no other machine can dial it, so
    the Network tab offers no address (this machine's own, 192.0.2.2 in the
    test network, among them); the log names the announcements as mDNS
    through Avahi."""
    checks.expect(not shown_matching(texts, r"^Shortest path: "), "no shortest path is offered for a loopback host",
                  shown_matching(texts, r"^Shortest path: "))
    checks.expect(shown_matching(texts, r"^No reachable address yet\."), "the Network tab says no address reaches it")
    checks.expect(shown_matching(texts, r"\[mdns\] mDNS through Avahi "), "the log names mDNS through Avahi")


def check_connection_words(texts, checks):
    checks.expect(shown_matching(texts, r"SFTP shows this folder as /.*/tmp.*[Ss]hells"),
                  "the Connection tab says what SFTP and shells see")


def check_window_words(build, scratch, checks):
    desktop = Desktop(scratch, tray=True)
    host = events = stand_in = None
    try:
        checks.expect(desktop.start(), "openbox and trayer run on the private display")
        os.makedirs(os.path.join(scratch, "standin"))
        stand_in = StandIn(os.path.join(scratch, "standin"))
        home, runtime_dir = new_home(scratch, "words-home")
        ui_account.write_defaults(home, "http://127.0.0.1:%d" % stand_in.ports["plain"])
        host = WindowHost(build, home, free_ports(5), desktop, runtime_dir)
        events = at.FocusEvents()
        window = Window(desktop, events)
        owner = ui_account.Owner(desktop, window)
        host.start()
        if not checks.expect(window.appear(), "the app's window shows its controls through AT-SPI"):
            print(host.stderr())
            return
        texts = set()
        read_tab(owner, "Account", texts, checks)  # signed out: the sign-in panel
        ui_account.check_sign_in(owner, stand_in, checks)

        items, _ = window.menu_items()
        window.close_menu()
        texts |= set(items)
        pins = [m.group(1) for name in items if (m := re.fullmatch(r"PIN (\d{4,8})", name))]
        checks.expect(window.choose("Accept Connections") and wait_until(
            lambda: listening(host.ports[0]) and listening(host.ports[1]), timeout=120),
            "the tray's Accept Connections opens the ports")
        displays = start_capture(host, pins[0], checks) if pins else []
        checks.expect(host.logged("capture started"), "the capture is logged as started")
        items, _ = window.menu_items()
        window.close_menu()
        texts |= set(items)

        for title in TABS:
            if title == "Logs":
                checks.expect(owner.open_tab(title) and owner.press("Refresh log"), "Refresh log is pressed")
                checks.expect(owner.text_shown("capture started") is not None, "the Logs tab shows the capture line")
                check_log_at_newest_line(owner, checks)
            read_tab(owner, title, texts, checks)
        read_dialog(owner, "MCP", "Add server\u2026", "MCP editor sheet", texts, checks)
        read_script_sheet(owner, home, texts, checks)

        if os.environ.get("UI_WORDS_DUMP"):
            for text in sorted(texts):
                print("TEXT", repr(text[:2000]))
        hits = foreign_words(texts)
        checks.expect(not hits, "no text the window shows speaks of another desktop", hits)
        check_folders_and_secrets(texts, home, checks)
        check_settings(texts, desktop, checks)
        check_capture_words(texts, displays, checks)
        check_connection_words(texts, checks)
        check_network_and_log_words(texts, checks)
        checks.expect(window.choose("Quit", ends_app=True), "the tray's Quit is pressed")
        try:
            status = host.process.wait(timeout=60)
        except Exception:
            status = None
        checks.expect(status == 0, "Quit exits 0", status)
    finally:
        if checks.failures and host:
            host.print_log_tail()
        if events:
            events.close()
        if host:
            host.stop()
        if stand_in:
            stand_in.stop()
        desktop.stop()


def main():
    ui_host.run_window_test("ui-words-", TOOLS, check_window_words)


if __name__ == "__main__":
    main()
