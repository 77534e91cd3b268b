"""The stand-in simulator tool for end-to-end tests (tests/programs/xcrun.cpp):
the folder to put first on PATH, the "Simulator" desktop entry that starts the
fake simulator app, the colour of a booted device's screen, and the clean-up
that stops every device display the stand-in started."""

import hashlib
import os
import re
import subprocess


def standin_folder(build):
    """The folder that holds only the stand-in `xcrun`."""
    return os.path.join(build, "tests", "xcrun-standin")


def standin_environment(build, table_folder, base=None):
    """base (default: this process's environment) with the stand-in first on
    PATH and its device table in table_folder."""
    environment = dict(os.environ if base is None else base)
    environment["PATH"] = standin_folder(build) + os.pathsep + environment.get("PATH", "/usr/bin:/bin")
    environment["VELTO_SIM_STANDIN_DIR"] = table_folder
    return environment


def device_colour(udid):
    """The (red, green, blue) a booted device's screen shows: the first three
    bytes of the SHA-256 of its udid, as the stand-in paints it."""
    return tuple(hashlib.sha256(udid.encode("utf-8")).digest()[:3])


def install_simulator_entry(build, data_home):
    """Writes <data_home>/applications/com.apple.iphonesimulator.desktop, which
    starts the fake simulator app; answers the file's path. The file's name is
    the app's desktop-file id, by which the host finds the simulator app's
    process. The app needs $DISPLAY and $VELTO_SIM_STANDIN_DIR in the
    environment it is started in."""
    program = os.path.join(os.path.realpath(build), "tests", "programs", "fake_simulator")
    # Exec= would need the Desktop Entry quoting rules for anything else.
    if not re.fullmatch(r"[A-Za-z0-9/._+-]+", program):
        raise ValueError("the build folder's path needs quoting in Exec=: " + program)
    folder = os.path.join(data_home, "applications")
    os.makedirs(folder, exist_ok=True)
    entry = os.path.join(folder, "com.apple.iphonesimulator.desktop")
    with open(entry, "w", encoding="utf-8") as out:
        out.write("[Desktop Entry]\nType=Application\nName=Simulator\n"
                  f"Exec={program}\nStartupWMClass=Simulator\n")
    return entry


def shutdown_all(build, table_folder):
    """Shuts down every booted device of the table, which stops their display servers."""
    subprocess.run([os.path.join(standin_folder(build), "xcrun"), "simctl", "shutdown", "all"], env=standin_environment(build, table_folder),
                   check=True, timeout=60, stdout=subprocess.DEVNULL)
