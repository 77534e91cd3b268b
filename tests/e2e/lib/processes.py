"""Ending the programs an end-to-end test started, and finding them."""

import os
import subprocess


def stop_all(processes):
    """Terminates each process still running, last started first, and kills
    one that has not ended 30 s later."""
    for process in reversed(processes):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def process_state(pid):
    """The one-letter state of a process as /proc has it (T when stopped, Z
    when ended but not yet reaped), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def descends_from(pid, ancestor):
    while pid and pid > 1:
        if pid == ancestor:
            return True
        pid = parent_of(pid)
    return False


def processes_of(ancestor, script):
    """Pids of the processes below `ancestor` whose command line names
    `script`: the same program started by a test running alongside is not
    one of them."""
    found = subprocess.run(["pgrep", "-f", script], capture_output=True, text=True).stdout.split()
    return {int(pid) for pid in found if descends_from(int(pid), ancestor)}


def marked_processes(marker):
    """Pids of processes whose command line holds the marker."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found
