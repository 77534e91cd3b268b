"""The headless host as the media HTTP bridge's end-to-end tests run it: the
stand-in simulator tool with a seeded device table (some devices booted with
screens of their own), one allowed browser origin in the host's settings
before it starts, and the Xvfb desktop's display as the stream target."""

import json
import os
import subprocess

import agent_client
import sim_standin
from headless_host import Host
from x_desktop import display_id_of

RUNTIME = "com.apple.CoreSimulator.SimRuntime.iOS-17-2"


def seed_devices(build, table, devices, booted):
    """Writes the device table and boots `booted` through the stand-in, which
    gives each its own screen; a device listed as "Booted" has none."""
    os.makedirs(table, exist_ok=True)
    with open(os.path.join(table, "devices.json"), "w", encoding="utf-8") as out:
        json.dump({"devices": {RUNTIME: devices}}, out)
    for udid in booted:
        subprocess.run([os.path.join(sim_standin.standin_folder(build), "xcrun"), "simctl", "boot", udid],
                       env=sim_standin.standin_environment(build, table), check=True, timeout=60,
                       stdout=subprocess.DEVNULL)


def start_host(build, home, table, desktop, allowed_origin, checks):
    """Starts the host with `allowed_origin` as the bridge's only allowed
    origin and makes the desktop's display the stream target; answers the host."""
    folder = os.path.join(home, ".config", "VeltoMacAmbervale")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "defaults.json"), "w", encoding="utf-8") as out:
        json.dump({"ambervale.mediaHTTPOrigins": [allowed_origin]}, out)
    environment = sim_standin.standin_environment(build, table, {"PATH": os.environ.get("PATH", "/usr/bin")})
    environment["DISPLAY"] = desktop.display
    host = Host(build, home, extra_env=environment)
    banner = host.start_and_wait(checks)
    client = agent_client.PinnedClient(host.ports[1], banner[1])
    target = client.result("mac.stream.setTarget", {"kind": "display", "displayID": display_id_of(client)})
    checks.expect(target.get("kind") == "display", "the display becomes the stream target", target)
    return host


def stop(host, build, table, desktop, checks):
    """Stops the host, the devices' screens and the desktop; prints the host's
    log when a check failed."""
    if host:
        host.stop()
    if os.path.exists(os.path.join(table, "devices.json")):
        sim_standin.shutdown_all(build, table)
    desktop.stop()
    if checks.failures and host:
        host.print_log_tail(8000)
