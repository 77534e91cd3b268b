"""The window's Account and MCP tabs as their owner uses them: the real
`VeltoMacAmbervale` with its window on a private Xvfb desktop (openbox, a
`trayer` tray) under its own D-Bus session with a private gnome-keyring,
against the stand-in cloud on 127.0.0.1. Fields are clicked and typed into
with `xdotool`; texts, states and buttons are read and pressed through AT-SPI.

- Sign in with e-mail and password → "Signed in as …", the Team section
  with the owner's role and member row; the password is in no log line.
- "Delete Account…" opens its dialog empty; a mismatched address leaves
  "Delete permanently" disabled and sends nothing; the account's address
  deletes the account and signs out ("Account deleted").
- MCP: a server from npm added through the sheet, with an env secret;
  "Test tools" lists its tools in the message line; `secret-tool` reads the
  secret back from the keyring.
- Quit from the tray ends every MCP server the window started (each one's
  pidfd reports its exit)."""

import glob
import json
import os
import re
import select
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, HERE)

from checks import wait_until  # noqa: E402
from cloud_standin_process import StandIn  # noqa: E402
from desktop_session import Desktop  # noqa: E402
from headless_host import free_ports  # noqa: E402
from processes import processes_of  # noqa: E402
from scratch import socket_folder, socket_path  # noqa: E402
import ui_host  # noqa: E402
from ui_host import Window, WindowHost, new_home  # noqa: E402

at = ui_host.at
TOOLS = ("Xvfb", "openbox", "trayer", "wmctrl", "xdotool", "node", "gnome-keyring-daemon", "secret-tool",
         "dbus-send", "pgrep")
EVERYTHING = os.path.join(HERE, "mcp", "node_modules", "@modelcontextprotocol", "server-everything", "dist",
                          "index.js")
OWNER = "owner@example.org"
PASSWORD = "Correct-horse-battery-42"
MCP_SECRET = "https://secret.example/ui-base-5d21e8"
LOGIN = "POST /v1/auth/login"
DELETE_ME = "DELETE /v1/me"
# The delegate draws a row's buttons left to right along its bottom, inside
# the row's padding; "Test tools" is the first of them.
ROW_PADDING = 10


def start_keyring(scratch, runtime):
    """gnome-keyring's Secret Service on this private bus, its files in the
    scratch folder, its login collection unlocked; the process or None.
    Its control socket goes in `runtime`, a short folder of the test's own:
    the daemon cuts a path too long for a socket without a word, and the
    cut path, the same for every run of a deep build tree, is then taken
    by the socket an earlier run left there."""
    home = os.path.join(scratch, "keyring-home")
    os.makedirs(home)
    socket_path(runtime, os.path.join("keyring", "control"))
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(home, "data"))
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"],
                              env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    daemon.stdin.write(b"keyring-password")
    daemon.stdin.close()
    ask = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"]
    owned = wait_until(lambda: "boolean true" in subprocess.run(ask, capture_output=True, text=True).stdout)
    return daemon if owned else None


def write_defaults(home, base_url):
    """The window starts with the stand-in as its cloud and no relay. The
    owner skipped the stand-in's newest build, so no update prompt covers the
    fields the test clicks into."""
    folder = os.path.join(home, ".config", "VeltoMacAmbervale")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "defaults.json")
    with open(path, "w") as out:
        json.dump({"cloudBaseURL": base_url, "cloudRelayEnabled": False, "ambervaleUpdate.skippedBuild": 100}, out)
    os.chmod(path, 0o600)


class Owner:
    """Clicks and types into the window the way a person would."""

    def __init__(self, desktop, window):
        self.desktop = desktop
        self.window = window

    def control(self, name, roles=None, timeout=60, within=None):
        """The control called `name` in the window, or in the dialog `within` answers."""
        if within is None:
            return self.window.wait_find(name=name, roles=roles, timeout=timeout)
        return at.wait_find(within, name=name, roles=roles, timeout=timeout)

    def dialog(self):
        """The dialog the window shows now, or None."""
        for node in at.descendants(self.window.app):
            if at.role_name(node) == "dialog" and at.is_showing(node):
                return node
        return None

    def submit(self):
        """The panel's "Sign in" button, not the mode picker's segment of that name."""
        def look():
            for node in at.descendants(self.window.app):
                if (at.name_of(node) == "Sign in" and at.role_name(node) == "push button"
                        and at.name_of(node.parent) != "Mode"):
                    return node
            return None
        return wait_until(look, timeout=60)

    def type_into(self, node, text):
        """Clicks the field, selects what it holds and types `text` over it."""
        if node is None or not self.desktop.click(*at.centre(node)):
            return False
        # The window manager hands the keyboard over after the click: keys
        # typed before the field has it would go elsewhere.
        if not wait_until(lambda: at.has_state(node, at.pyatspi.STATE_FOCUSED), timeout=30):
            return False
        self.desktop.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"])
        return self.desktop.run(["xdotool", "type", "--clearmodifiers", "--delay", "15", text]).returncode == 0

    def fill(self, name, text, roles=("text", "entry", "password text"), within=None):
        node = self.control(name, roles, within=within)
        typed = self.type_into(node, text)
        return typed and wait_until(lambda: text_matches(node, text), timeout=30)

    def press(self, name, roles=("push button",), within=None):
        node = self.control(name, roles, within=within)
        return node is not None and at.press(node)

    def open_tab(self, title):
        node = self.window.tab(title)
        return node is not None and at.press(node) and wait_until(
            lambda: self.window.selected_tabs() == [title], timeout=30)

    def text_shown(self, pattern, timeout=120):
        """The first accessible text under the window that matches `pattern`, or None."""
        regex = re.compile(pattern)

        def look():
            for node in at.descendants(self.window.app):
                for text in (at.name_of(node), at.text_of(node), description_of(node)):
                    if regex.search(text):
                        return text
            return None
        return wait_until(look, timeout=timeout)


def description_of(node):
    # A label with an accessible name gives its text as the description.
    try:
        return node.description or ""
    except Exception:  # gone while the tree changed
        return ""


def text_matches(node, text):
    return at.text_of(node) == text


def enabled(node):
    return node is not None and at.has_state(node, at.pyatspi.STATE_ENABLED)


def check_sign_in(owner, stand_in, checks):
    checks.expect(owner.open_tab("Account"), "the Account tab is selected")
    checks.expect(owner.fill("Email", OWNER), "the e-mail is typed into the sign-in panel")
    password = owner.control("Password", ("password text",))
    checks.expect(owner.type_into(password, PASSWORD), "the password is typed into a masked field")
    checks.expect(PASSWORD not in at.text_of(password), "assistive tools do not read the password back")
    submit = owner.submit()
    checks.expect(wait_until(lambda: enabled(submit), timeout=30),
                  "Sign in is enabled once the password meets the rule")
    checks.expect(submit is not None and at.press(submit), "Sign in is pressed")
    checks.expect(owner.text_shown("^Signed in as " + re.escape(OWNER) + "$") is not None,
                  "the tab reads \"Signed in as\" the account")
    logins = stand_in.requests(LOGIN)
    sent = json.loads(logins[0]["body"]) if logins else {}
    checks.expect(sent.get("email") == OWNER and sent.get("password") == PASSWORD,
                  "the cloud got the address and the password as typed", [r["path"] for r in logins])
    for name, value in (("Account", OWNER), ("Role", "owner")):
        # The row's title label is called the same; the value label is the
        # one with a description.
        read = wait_until(lambda: [description_of(node) for node in at.descendants(owner.window.app)
                                   if at.role_name(node) == "label" and at.name_of(node) == name
                                   and description_of(node)], timeout=30)
        checks.expect(read == [value], f"assistive tools read the {name} value \"{value}\"", read)
    checks.expect(owner.text_shown("^" + re.escape(OWNER + " \u00b7 owner") + "$") is not None,
                  "the Team section lists the owner as a member")
    checks.expect(owner.control("Invite email", ("text", "entry")) is not None,
                  "the Team section offers the invite editor to an owner")


def check_delete_refuses_a_mismatch(owner, stand_in, desktop, checks):
    checks.expect(owner.press("Delete Account\u2026"), "Delete Account… is pressed")
    dialog = owner.dialog
    field = owner.control("Type your email", ("text", "entry"), within=dialog)
    confirm = owner.control("Delete permanently", within=dialog)
    checks.expect(field is not None and at.text_of(field) == "", "the confirmation field opens empty")
    checks.expect(confirm is not None and not enabled(confirm), "Delete permanently starts disabled")
    checks.expect(owner.type_into(field, "someone@example.org"), "another address is typed")
    checks.expect(wait_until(lambda: at.text_of(field) == "someone@example.org", timeout=30)
                  and not enabled(confirm), "a mismatched address leaves Delete permanently disabled")
    at.press(confirm)
    checks.expect(owner.type_into(field, " " + OWNER.upper()) and wait_until(lambda: enabled(confirm), timeout=30),
                  "the account's address, cased and padded otherwise, enables it")
    checks.expect(not stand_in.requests(DELETE_ME), "nothing was sent to the cloud while the address mismatched")
    checks.expect(owner.press("Cancel", within=dialog) and wait_until(
        lambda: not desktop.visible_windows("^Delete Velto Cloud account\\?$"), timeout=30),
        "Cancel closes the dialog")
    checks.expect(not stand_in.requests(DELETE_ME), "Cancel deletes nothing")


def check_delete(owner, stand_in, checks):
    checks.expect(owner.open_tab("Account"), "back at the Account tab")
    checks.expect(owner.press("Delete Account\u2026"), "Delete Account… is pressed again")
    dialog = owner.dialog
    field = owner.control("Type your email", ("text", "entry"), within=dialog)
    checks.expect(owner.type_into(field, OWNER), "the account's address is typed")
    confirm = owner.control("Delete permanently", within=dialog)
    checks.expect(wait_until(lambda: enabled(confirm), timeout=30) and at.press(confirm),
                  "Delete permanently is pressed")
    checks.expect(owner.text_shown("^Account deleted$") is not None, "the tab reads \"Account deleted\"")
    checks.expect(owner.control("Password", ("password text", "text")) is not None and at.is_showing(
        owner.control("Password", ("password text", "text"))), "the sign-in panel is back")
    sent = [json.loads(r["body"]) for r in stand_in.requests(DELETE_ME)]
    checks.expect(sent == [{"confirm_email": OWNER}], "one deletion went out, with the typed address", sent)


def test_tools(owner, name):
    """Clicks "Test tools" on the row of server `name`; true when clicked."""
    row = owner.window.wait_find(contains=name, roles=("list item", "table cell"), timeout=60)
    if row is None:
        return False
    extents = row.queryComponent().getExtents(at.pyatspi.DESKTOP_COORDS)
    return owner.desktop.click(extents.x + ROW_PADDING + 12, extents.y + extents.height - ROW_PADDING - 6)


def add_mcp_server(owner, name, command, args, env_line, checks):
    checks.expect(owner.press("Add server\u2026"), f"Add server… is pressed for {name}")
    sheet = lambda: owner.dialog()  # noqa: E731
    checks.expect(wait_until(sheet, timeout=60) is not None, f"{name}: the editor sheet opens")
    checks.expect(owner.fill("Name", name, within=sheet), f"{name}: the name is typed")
    checks.expect(owner.fill("Command", command, within=sheet), f"{name}: the command is typed")
    checks.expect(owner.fill("Args (space-separated)", args, within=sheet), f"{name}: the arguments are typed")
    if env_line:
        env = owner.control("Env KEY=value (one per line; leave blank to keep existing)", within=sheet)
        checks.expect(owner.type_into(env, env_line), f"{name}: the env line is typed")
    checks.expect(owner.press("Save", within=sheet), f"{name}: Save is pressed")
    checks.expect(owner.text_shown("^Saved " + re.escape(name) + "$") is not None, f"{name} is saved")


def stored_server_id(home, name):
    for path in glob.glob(os.path.join(home, ".local", "share", "**", "MCP", "*.json"), recursive=True):
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        if isinstance(document, dict) and document.get("name") == name:
            return document.get("id")
    return None


def server_processes(host, script):
    """Pid and process group of each process of this host whose command line names `script`."""
    processes = {}
    for pid in processes_of(host.process.pid, script):
        try:
            processes[pid] = os.getpgid(pid)
        except ProcessLookupError:
            pass
    return processes


def group_pidfds(groups):
    """A pidfd for every process now in those process groups."""
    fds = {}
    for group in groups:
        for pid in subprocess.run(["pgrep", "-g", str(group)], capture_output=True, text=True).stdout.split():
            try:
                fds[int(pid)] = os.pidfd_open(int(pid))
            except ProcessLookupError:
                pass
    return fds


def all_exited(fds, timeout):
    """Waits until every pidfd reports its process's exit; true when all did."""
    pending = set(fds.values())
    while pending:
        ready, _, _ = select.select(list(pending), [], [], timeout)
        if not ready:
            return False
        pending -= set(ready)
    return True


def check_mcp(owner, host, checks):
    checks.expect(owner.open_tab("MCP"), "the MCP tab is selected")
    add_mcp_server(owner, "everything", shutil.which("node"), EVERYTHING, "BASE_URL=" + MCP_SECRET, checks)
    checks.expect(test_tools(owner, "everything"), "Test tools is clicked on the everything row")
    listed = owner.text_shown(r"^everything: \d+ tool\(s\) \u2014 ")
    count = int(re.match(r"everything: (\d+)", listed).group(1)) if listed else 0
    checks.expect(count > 6 and listed.endswith("\u2026"), "the message line lists the server's tools", listed)
    server_id = stored_server_id(host.home, "everything")
    stored = subprocess.run(["secret-tool", "lookup", "service", "VeltoMacAmbervale.MCP", "account",
                             f"{server_id}|BASE_URL"], capture_output=True, text=True, timeout=30).stdout
    checks.expect(server_id is not None and stored == MCP_SECRET, "secret-tool reads the saved secret from the keyring",
                  (server_id, stored))


def quit_and_check_servers(window, host, checks):
    running = server_processes(host, EVERYTHING)
    checks.expect(bool(running), "the tested server still runs before the quit", running)
    fds = group_pidfds(set(running.values()))
    try:
        checks.expect(window.choose("Quit", ends_app=True), "the tray's Quit is pressed")
        try:
            status = host.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = None
        checks.expect(status == 0, "Quit exits 0", status)
        checks.expect(bool(fds) and all_exited(fds, timeout=30), "every MCP server process ended with the app",
                      sorted(fds))
    finally:
        for fd in fds.values():
            os.close(fd)


def check_account_and_mcp(build, scratch, checks):
    desktop = Desktop(scratch, tray=True)
    host = events = stand_in = keyring = None
    keyring_runtime = socket_folder("velto-keyring-")
    try:
        checks.expect(desktop.start(), "openbox and trayer run on the private display")
        keyring = start_keyring(scratch, keyring_runtime)
        checks.expect(keyring is not None, "gnome-keyring serves secrets on the private bus")
        os.makedirs(os.path.join(scratch, "standin"))
        stand_in = StandIn(os.path.join(scratch, "standin"))
        home, runtime_dir = new_home(scratch, "account-home")
        write_defaults(home, "http://127.0.0.1:%d" % stand_in.ports["plain"])
        host = WindowHost(build, home, free_ports(5), desktop, runtime_dir)
        events = at.FocusEvents()
        window = Window(desktop, events)
        owner = Owner(desktop, window)
        host.start()
        if not checks.expect(window.appear(), "the app's window shows its controls through AT-SPI"):
            print(host.stderr())
            return
        check_sign_in(owner, stand_in, checks)
        check_delete_refuses_a_mismatch(owner, stand_in, desktop, checks)
        check_mcp(owner, host, checks)
        check_delete(owner, stand_in, checks)
        quit_and_check_servers(window, host, checks)
        # Read once the app has ended: then every line it logged is in.
        checks.expect(MCP_SECRET not in host.log(), "the secret is not in the log")
        checks.expect(PASSWORD not in host.log() and PASSWORD not in host.stderr(),
                      "the typed password is in neither the log nor standard error")
    finally:
        if checks.failures and host:
            host.print_log_tail()
        if events:
            events.close()
        if host:
            host.stop()
        if stand_in:
            stand_in.stop()
        if keyring and keyring.poll() is None:
            keyring.terminate()
            keyring.wait(timeout=30)
        shutil.rmtree(keyring_runtime, ignore_errors=True)
        desktop.stop()


def main():
    missing = None if os.path.exists(EVERYTHING) else \
        "the MCP test servers are not installed (scripts/install-deps.sh runs npm ci in tests/e2e/mcp)"
    ui_host.run_window_test("ui-account-", TOOLS, check_account_and_mcp, missing)


if __name__ == "__main__":
    main()
