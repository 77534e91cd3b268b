"""Ending the programs an end-to-end test started."""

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
