"""Device control through the real host, headless on 127.0.0.1, on a desktop
the test makes itself (Xvfb, openbox, xlogo and xclock) and watched with the
desktop's own tools (wmctrl, xdotool, xprop, xrandr, ss):

- simulators from the stand-in tool: a second boot succeeds, the simulator
  app shows a window per booted device, focusing an unknown udid changes
  nothing, closing the device named `a "b" \\c` closes exactly its window;
- desktop apps: the window list matches wmctrl's, a launched xlogo is
  iconified, a focused app's window is the active one, the monitors match
  the ones xrandr set;
- listening ports: a python3 http.server is listed with the pid ss shows and
  stopped, a listener that ignores SIGTERM is killed, and protected ports and
  a pid named for a port it does not hold are refused."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from agent_client import call, connect  # noqa: E402
from checks import Checks, skip, wait_until  # noqa: E402
from headless_host import Host, free_ports  # noqa: E402
from processes import stop_all  # noqa: E402
import sim_standin  # noqa: E402
from window_manager import start_openbox  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

TOOLS = ("Xvfb", "openbox", "xlogo", "xclock", "wmctrl", "xdotool", "xprop", "xrandr", "ss")
RUNTIME = "com.apple.CoreSimulator.SimRuntime.iOS-17-2"
QUOTED = 'a "b" \\c'
DEVICES = [
    {"udid": "D0C0A000-0000-4000-8000-00000000000A", "name": QUOTED},
    {"udid": "D0C0A000-0000-4000-8000-00000000000B", "name": "iPhone 15"},
]


class Desktop:
    """The owner's desktop of this test: its own Xvfb and window manager."""

    def __init__(self, root):
        server, self.display = start_xvfb("1280x800x24")
        self.processes = [server]
        self.env = dict(os.environ, DISPLAY=self.display, HOME=root)

    def manage(self, expected_windows):
        """Starts openbox over the windows already mapped (one that maps while
        openbox starts up may go unmanaged) and waits until it lists them."""
        # openbox finds its theme in the system's data folders, which the apps
        # of this test are kept away from.
        wm_env = {k: v for k, v in self.env.items() if k not in ("XDG_DATA_HOME", "XDG_DATA_DIRS")}
        return start_openbox(wm_env, self.processes) and wait_until(lambda: len(self.windows()) >= expected_windows)

    def start(self, argv):
        process = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def run(self, argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60)

    def windows(self):
        """wmctrl -lpG as {id: (pid, width, height, title)}."""
        listed = {}
        for line in self.run(["wmctrl", "-lpG"]).stdout.splitlines():
            fields = line.split(None, 8)
            if len(fields) < 8:
                continue
            listed[int(fields[0], 16)] = (int(fields[2]), int(fields[5]), int(fields[6]),
                                          fields[8] if len(fields) > 8 else "")
        return listed

    def wm_state(self, window):
        return self.run(["xprop", "-id", str(window), "WM_STATE"]).stdout

    def wait_for_window(self, title_part, timeout=60):
        def found():
            return [w for w, (_, _, _, title) in self.windows().items() if title_part in title]
        return wait_until(found, timeout) or []

    def stop(self):
        stop_all(self.processes)


def agent(port, pin):
    sock = connect(port)
    counter = [0]

    def ask(method, params=None):
        counter[0] += 1
        return call(sock, method, f"dc-{counter[0]}", params=params, pin=pin)
    return sock, ask


def write_applications(data_home, build):
    folder = os.path.join(data_home, "applications")
    os.makedirs(folder, exist_ok=True)
    for program, name in (("xlogo", "Logo"), ("xclock", "Clock")):
        with open(os.path.join(folder, f"{program}.desktop"), "w", encoding="utf-8") as out:
            out.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={program}\n")
    sim_standin.install_simulator_entry(build, data_home)


def seed_devices(table):
    os.makedirs(table, exist_ok=True)
    listed = [dict(device, state="Shutdown", isAvailable=True) for device in DEVICES]
    with open(os.path.join(table, "devices.json"), "w", encoding="utf-8") as out:
        json.dump({"devices": {RUNTIME: listed}}, out)


def check_simulators(ask, desktop, checks):
    quoted, phone = DEVICES[0]["udid"], DEVICES[1]["udid"]
    checks.expect(ask("simulators.boot", {"udid": quoted}).get("result") is True, "a simulator boots")
    checks.expect(ask("simulators.boot", {"udid": quoted}).get("result") is True, "a second boot succeeds")
    checks.expect(ask("simulators.boot", {"udid": phone}).get("result") is True, "another simulator boots")
    quoted_windows = desktop.wait_for_window(QUOTED + " \u2014 iOS 17.2")
    phone_windows = desktop.wait_for_window("iPhone 15 \u2014 iOS 17.2")
    checks.expect(len(quoted_windows) == 1 and len(phone_windows) == 1,
                  "the simulator app shows one window per booted device", desktop.windows())

    # The simulator app is tucked away after each boot; let that settle
    # before watching for changes.
    checks.expect(wait_until(lambda: all("Iconic" in desktop.wm_state(w) for w in quoted_windows + phone_windows)),
                  "the simulator app's windows are iconified after the boot")
    before_windows, before_active = desktop.windows(), desktop.run(["xdotool", "getactivewindow"]).stdout
    reply = ask("simulators.focus", {"udid": "NOT-A-DEVICE"})
    checks.expect(reply.get("error", {}).get("message") == "Unknown simulator NOT-A-DEVICE",
                  "focusing an unknown udid is refused", reply)
    checks.expect(desktop.windows() == before_windows and
                  desktop.run(["xdotool", "getactivewindow"]).stdout == before_active,
                  "and changes no window")

    focused = ask("simulators.focus", {"udid": phone}).get("result", {})
    checks.expect(focused.get("name") == "iPhone 15" and focused.get("targetKey") == "sim:" + phone.lower(),
                  "focusing a device makes it the capture target", focused)

    reply = ask("simulators.closeWindow", {"udid": quoted})
    checks.expect(reply.get("result") is True, "closing the quoted device's window answers true", reply)
    gone = quoted_windows and wait_until(lambda: quoted_windows[0] not in desktop.windows())
    checks.expect(gone, 'the window of the device named a "b" \\c is closed')
    checks.expect(phone_windows and phone_windows[0] in desktop.windows(), "the other device's window stays")


def viewable_windows(desktop, minimum=80):
    """Windows that are shown (not iconified) and at least 80 px each way."""
    shown = {}
    for window, (pid, width, height, title) in desktop.windows().items():
        if "Iconic" in desktop.wm_state(window) or width < minimum or height < minimum:
            continue
        shown[window] = (title, width, height)
    return shown


def check_windows_and_displays(ask, desktop, checks):
    listed = ask("mac.windows.list").get("result", [])
    ours = {w["windowID"]: (w["title"], w["width"], w["height"]) for w in listed}
    checks.expect(ours == viewable_windows(desktop), "mac.windows.list matches wmctrl -lpG",
                  (ours, viewable_windows(desktop)))
    small = [w for w, (_, width, height, _) in desktop.windows().items() if width < 80 or height < 80]
    checks.expect(small and not any(w in ours for w in small), "a window under 80 px is left out")

    desktop.run(["xrandr", "--setmonitor", "left", "640/0x800/0+0+0", "none"])
    desktop.run(["xrandr", "--setmonitor", "right", "640/0x800/0+640+0", "none"])
    monitors = desktop.run(["xrandr", "--listmonitors"]).stdout
    # " 0: left 640/0x800/0+0+0 ": the size before each "/"-millimetre part.
    expected = sorted((int(line.split()[2].split("/")[0]), int(line.split()[2].split("x")[1].split("/")[0]))
                      for line in monitors.splitlines()[1:] if line.strip())
    displays = ask("mac.displays.list").get("result", [])
    sizes = sorted((d["width"], d["height"]) for d in displays)
    checks.expect(len(expected) >= 3 and sizes == expected and sum(d["isMain"] for d in displays) == 1,
                  "mac.displays.list gives the monitors xrandr lists, one of them main", (displays, monitors))


def check_apps(ask, desktop, checks):
    # xlogo takes input focus (xclock does not, so no window manager makes it
    # active); focus comes first, before a launch tucks every xlogo away.
    logos_before = desktop.wait_for_window("xlogo")
    # Another app is active first, so the check below sees focus move.
    others = desktop.wait_for_window("iPhone 15")
    logo_ids = {str(w) for w in logos_before}

    def other_app_active():
        if others:
            desktop.run(["xdotool", "windowactivate", "--sync", str(others[0])])
        return desktop.run(["xdotool", "getactivewindow"]).stdout.strip() not in logo_ids
    checks.expect(wait_until(other_app_active, 30), "before focus another app's window is active")
    reply = ask("mac.apps.focus", {"bundleID": "xlogo.desktop"})
    target = reply.get("result", {})
    checks.expect(isinstance(target, dict) and target.get("windowID") in logos_before
                  and target.get("kind") == "window",
                  "mac.apps.focus answers the app's window as the capture target", reply)
    # Focus brings the app's frontmost window forward, which may be its small
    # one; the answer names the app's main window.
    active = wait_until(lambda: desktop.run(["xdotool", "getactivewindow"]).stdout.strip()
                        in {str(w) for w in logos_before})
    checks.expect(active, "after focus a window of the app is the active one (xdotool getactivewindow)",
                  (logos_before, desktop.run(["xdotool", "getactivewindow"]).stdout))

    reply = ask("mac.apps.launch", {"bundleID": "xlogo.desktop"})
    checks.expect("error" not in reply, "mac.apps.launch starts xlogo", reply)
    new = wait_until(lambda: set(desktop.wait_for_window("xlogo")) - set(logos_before))
    checks.expect(bool(new), "the launched xlogo shows a window")
    if new:
        window = next(iter(new))
        checks.expect(wait_until(lambda: "Iconic" in desktop.wm_state(window)),
                      "the launched xlogo is iconified (WM_STATE Iconic)", desktop.wm_state(window))


def listener_pid(port):
    """The pid that ss shows listening on 127.0.0.1:port."""
    out = subprocess.run(["ss", "-ltnpH", f"sport = :{port}"], capture_output=True, text=True).stdout
    marker = "pid="
    if marker not in out:
        return None
    return int(out.split(marker, 1)[1].split(",", 1)[0])


def exited(process, timeout=60):
    try:
        process.wait(timeout=timeout)
        return True
    except subprocess.TimeoutExpired:
        return False


def check_ports(ask, host_ports, checks, leftovers):
    port, stubborn_port, free_port = free_ports(3)
    server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(port), "--bind", "127.0.0.1"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    leftovers.append(server)
    checks.expect(wait_until(lambda: listener_pid(port)), "the http.server listens")
    listed = {p["port"]: p for p in ask("ports.list").get("result", [])}
    checks.expect(port in listed and listed[port]["pid"] == listener_pid(port) == server.pid,
                  "ports.list shows the http.server with the pid ss shows", listed.get(port))
    reply = ask("ports.kill", {"port": port})
    checks.expect(reply.get("result", {}).get("pid") == server.pid and exited(server),
                  "ports.kill stops it", reply)

    code = ("import signal,socket,sys\nsignal.signal(signal.SIGTERM,signal.SIG_IGN)\n"
            f"s=socket.socket();s.bind(('127.0.0.1',{stubborn_port}));s.listen()\n"
            "print('ready',flush=True)\nsys.stdin.read()\n")
    stubborn = subprocess.Popen(["/usr/bin/python3", "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    leftovers.append(stubborn)
    stubborn.stdout.readline()
    reply = ask("ports.kill", {"port": stubborn_port})
    checks.expect("result" in reply and exited(stubborn) and stubborn.returncode == -signal.SIGKILL,
                  "a listener that ignores SIGTERM gets SIGKILL", (reply, stubborn.returncode))

    sleeper = subprocess.Popen(["sleep", "600"])
    leftovers.append(sleeper)
    for params, what in (({"port": 80}, "port 80"), ({"port": 70000}, "port 70000"), ({"port": 2222}, "port 2222"),
                         ({"port": host_ports[1]}, "the host's agent port"),
                         ({"port": free_port, "pid": sleeper.pid}, "a sleep pid named for an unheld port")):
        reply = ask("ports.kill", params)
        checks.expect("error" in reply, f"ports.kill refuses {what}", reply)
    checks.expect(sleeper.poll() is None, "the sleep was not signalled")


def main():
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        skip("not installed: " + ", ".join(missing))
    build = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="velto-device-e2e-")
    table = os.path.join(root, "simulators")
    data_home = os.path.join(root, "data")
    seed_devices(table)
    write_applications(data_home, build)
    checks = Checks()
    desktop = Desktop(root)
    leftovers = []
    host = None
    try:
        desktop.env.update(XDG_DATA_HOME=data_home, XDG_DATA_DIRS=os.path.join(root, "no-system-apps"))
        desktop.start(["xlogo"])
        desktop.start(["xclock"])
        desktop.start(["xlogo", "-geometry", "60x60"])
        checks.expect(desktop.manage(3), "the test's desktop shows its windows", desktop.windows())
        environment = sim_standin.standin_environment(build, table, {"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        environment.update(DISPLAY=desktop.display, XDG_DATA_HOME=data_home,
                           XDG_DATA_DIRS=os.path.join(root, "no-system-apps"))
        host = Host(build, os.path.join(root, "home"), extra_env=environment)
        os.makedirs(host.home)
        host.start()
        banner = host.accepting()
        if not checks.expect(banner is not None, "the host starts and prints its PIN"):
            return
        sock, ask = agent(host.ports[1], banner[1])
        with sock:
            check_simulators(ask, desktop, checks)
            check_windows_and_displays(ask, desktop, checks)
            check_apps(ask, desktop, checks)
            check_ports(ask, host.ports, checks, leftovers)
    finally:
        for process in leftovers:
            if process.poll() is None:
                process.kill()
                process.wait()
        if host:
            host.stop()
        sim_standin.shutdown_all(build, table)
        desktop.stop()
        if checks.failures and host:
            host.print_log_tail(8000)
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
