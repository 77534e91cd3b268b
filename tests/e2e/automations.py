"""Saved automations played back by the real host, headless on 127.0.0.1,
on a desktop the test makes itself (Xvfb, openbox, xlogo) and watched with
wmctrl:

- launchApp xlogo, wait 500, setStreamTarget with xlogo's bundle id, click
  and typeText answer {"ok": true, "id": ..., "steps": 5};
- the window the stream target names in the host's log is the xlogo window
  wmctrl lists; xlogo's window names no owner process, so the click and the
  text are refused for it and xev on the window sees nothing (a window that
  names its owner gets them as synthetic events);
- a step of kind "Click" fails as step 2 with "Unknown step kind Click", and
  focusing an app that is not running fails as step 1 with "App not
  running"."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from agent_client import call, connect  # noqa: E402
from checks import Checks, skip, wait_until  # noqa: E402
from headless_host import Host  # noqa: E402
from processes import stop_all  # noqa: E402
from window_manager import start_openbox  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

TOOLS = ("Xvfb", "openbox", "xlogo", "wmctrl", "xev", "xdotool", "xprop")


def step(kind, **fields):
    return dict(kind=kind, id=f"{kind}-{len(fields)}", **fields)


def automation(identifier, steps):
    return {"id": identifier, "name": identifier, "steps": steps, "updatedAt": "2026-01-01T00:00:00Z"}


def write_applications(folder):
    """xlogo's entry, and one for xclock, which this test never starts."""
    applications = os.path.join(folder, "applications")
    os.makedirs(applications)
    for program, name in (("xlogo", "Logo"), ("xclock", "Clock")):
        with open(os.path.join(applications, f"{program}.desktop"), "w", encoding="utf-8") as out:
            out.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={program}\n")


def start_desktop(root, processes):
    """Xvfb with openbox managing one large xlogo window whose instance name
    is "keeper": launching "xlogo" tucks away only windows of that name, so
    this one stays shown and is the app's main window throughout."""
    server, display = start_xvfb("1280x800x24")
    processes.append(server)
    env = dict(os.environ, DISPLAY=display, HOME=root)
    env.pop("XDG_DATA_DIRS", None)
    processes.append(subprocess.Popen(["xlogo", "-name", "keeper", "-geometry", "300x300"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    start_openbox(env, processes)

    def keeper():
        listed = subprocess.run(["wmctrl", "-lx"], env=env, capture_output=True, text=True).stdout
        for line in listed.splitlines():
            fields = line.split()
            if len(fields) > 2 and fields[2] == "keeper.XLogo":
                return int(fields[0], 16)
        return None
    return display, wait_until(keeper)


def watch_window(display, window, processes):
    """xev on the window, once it is seen to listen: the lines it prints."""
    env = dict(os.environ, DISPLAY=display)
    xev = subprocess.Popen(["xev", "-id", hex(window), "-event", "button", "-event", "keyboard"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    processes.append(xev)
    lines = []
    threading.Thread(target=lambda: lines.extend(xev.stdout), daemon=True).start()

    def listening():
        # A key sent to the window itself shows once xev has selected its events.
        subprocess.run(["xdotool", "key", "--window", str(window), "shift"], env=env, capture_output=True)
        return any("KeyPress" in line for line in list(lines))
    if not wait_until(listening):
        return None
    lines.clear()
    return lines


def window_pid(display, window):
    """The owner process the window names, if it names one."""
    out = subprocess.run(["xprop", "-id", hex(window), "_NET_WM_PID"], env=dict(os.environ, DISPLAY=display),
                         capture_output=True, text=True).stdout
    match = re.search(r"= (\d+)", out)
    return int(match.group(1)) if match else None


def run_checks(ask, host, keeper, checks, seen):
    reply = ask("automations.run", {})
    checks.expect(reply.get("error", {}).get("message") == "automations.run requires params.id",
                  "automations.run without an id is refused", reply)
    reply = ask("automations.run", {"id": "no-such-automation"})
    checks.expect(reply.get("error", {}).get("message") == "Automation not found",
                  "an unknown automation is not found", reply)

    steps = [step("launchApp", name="xlogo"), step("wait", milliseconds=500),
             step("setStreamTarget", bundleID="xlogo.desktop"), step("click", x=0.5, y=0.5),
             step("typeText", text="hi")]
    saved = ask("automations.save", {"automation": automation("auto-e2e", steps)})
    checks.expect("result" in saved, "the automation is saved", saved)
    reply = ask("automations.run", {"id": "auto-e2e"})
    checks.expect(reply.get("result") == {"ok": True, "id": "auto-e2e", "steps": 5},
                  "launchApp, wait, setStreamTarget, click and typeText run to the end", reply)

    logged = host.wait_for_log(re.compile(r"mac\.stream\.setTarget kind=window window=(\d+) display=-"))
    checks.expect(logged and int(logged.group(1)) == keeper,
                  "the logged stream target is the xlogo window wmctrl lists",
                  (logged and logged.group(0), keeper))
    if window_pid(host.env["DISPLAY"], keeper) is None:
        # Input goes only to a window whose owner is known; xlogo names none
        # (_NET_WM_PID), so each of the three events is refused, not posted.
        refused = host.wait_for_log("input dropped \u2014 the shared window's process is unknown", count=3)
        checks.expect(refused, "the click and the text are refused for a window without a known owner",
                      host.log()[-800:])
        checks.expect(not any("synthetic YES" in line for line in list(seen)), "nothing reaches the window")
    else:
        for kind, name in (("ButtonPress", "the click's press"), ("ButtonRelease", "the click's release"),
                           ("KeyPress", "the typed text")):
            arrived = wait_until(lambda: any(kind in line and "synthetic YES" in line for line in list(seen)))
            checks.expect(arrived, f"{name} reaches the xlogo window as a synthetic event", list(seen)[-6:])

    failing = {
        "auto-click": ([step("typeText", text="x"), step("Click", x=0.5, y=0.5)],
                       "Step 2 (Click): Unknown step kind Click"),
        "auto-closed": ([step("focusApp", bundleID="xclock.desktop")], "Step 1 (focusApp): App not running"),
    }
    for identifier, (steps, message) in failing.items():
        ask("automations.save", {"automation": automation(identifier, steps)})
        reply = ask("automations.run", {"id": identifier})
        checks.expect(reply.get("error", {}).get("message") == message, f"{identifier} fails with {message}", reply)


def main():
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        skip("not installed: " + ", ".join(missing))
    build = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="velto-automations-e2e-")
    apps = os.path.join(root, "apps")
    write_applications(apps)
    checks = Checks()
    processes = []
    host = None
    try:
        display, keeper = start_desktop(root, processes)
        if not checks.expect(keeper is not None, "the test's desktop shows the keeper xlogo window"):
            return
        home = os.path.join(root, "home")
        os.makedirs(home)
        host = Host(build, home, extra_env={"DISPLAY": display, "XDG_DATA_DIRS": apps})
        host.start()
        banner = host.accepting()
        if not checks.expect(banner is not None, "the host starts and prints its PIN"):
            return
        with connect(host.ports[1]) as sock:
            counter = [0]

            def ask(method, params=None):
                counter[0] += 1
                return call(sock, method, f"auto-{counter[0]}", params=params, pin=banner[1])
            seen = watch_window(display, keeper, processes)
            if not checks.expect(seen is not None, "xev listens on the xlogo window"):
                return
            run_checks(ask, host, keeper, checks, seen)
    finally:
        if host:
            host.stop()
        stop_all(processes)
        if checks.failures and host:
            host.print_log_tail(8000)
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
