#!/usr/bin/python3
"""What one member's program starts cost everyone else on the agent port:
another member's "ping" and "logs.report" round trips, timed while member A
keeps a number of loops of "scripts.exec" of a two-line script going, beside
the same round trips with no loops running (the outside anchor, in the same
run). Prints p50 and max of each, and the ratio of the p50s.

    /usr/bin/python3 bench/agent/teammate_start_fairness.py BUILD [--loops 8] [--seconds 10] [--no-identity]

BUILD holds tests/programs/agent_server_host (a release build measures the
host rather than the sanitizers). The host is armed by a team policy signed
here; A imports a signing identity first (its starts then carry the signing
environment) unless --no-identity. A's starts run in its sandbox, so bwrap is
needed; the count of A's starts that worked is printed beside the figures.
Goal: with A's loops running, B's p50 <= 50 ms and max <= 1 s. Not part of
CTest."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e", "lib"))
from agent_client import TicketClient  # noqa: E402
from scratch import scratch_parent  # noqa: E402
import team_cloud as team  # noqa: E402

SCRIPT = "two-lines.sh"
BUNDLE_PASSWORD = "bench bundle pass"


def timed_round_trips(port, ticket, seconds):
    """B's ping and logs.report, one after the other for `seconds`:
    answers the milliseconds of each, by method."""
    client = TicketClient(port, ticket)
    times = {"ping": [], "logs.report": []}
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            for method, params in (("ping", None), ("logs.report", {"message": "bench", "level": "info"})):
                started = time.perf_counter()
                reply = client.ask(method, params)
                times[method].append((time.perf_counter() - started) * 1000)
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
    finally:
        client.close()
    return times


def start_loops(port, ticket, count):
    """`count` connections of A, each running the script to its end again
    and again until stopped; answers the stop event, the threads and the
    tally of starts that worked and that failed."""
    stop = threading.Event()
    tally = {"ok": 0, "failed": 0, "last error": None}
    lock = threading.Lock()

    def loop():
        client = TicketClient(port, ticket)
        try:
            while not stop.is_set():
                reply = client.ask("scripts.exec", {"path": SCRIPT})
                worked = "result" in reply and reply["result"].get("exitCode") == 0
                with lock:
                    tally["ok" if worked else "failed"] += 1
                    if not worked:
                        tally["last error"] = reply.get("error") or reply.get("result")
        finally:
            client.close()

    threads = [threading.Thread(target=loop, daemon=True) for _ in range(count)]
    for thread in threads:
        thread.start()
    return stop, threads, tally


def summary(label, milliseconds):
    return (f"{label:<34} n={len(milliseconds):<6} p50 {statistics.median(milliseconds):8.2f} ms"
            f"   max {max(milliseconds):8.2f} ms")


def run(build_dir, scratch, args):
    cloud = team.Cloud(scratch)
    alice = cloud.signer.with_openssl(team.ticket_claims(team.ALICE))
    bob = cloud.signer.with_openssl(team.ticket_claims(team.BOB))
    data_home = os.path.join(scratch, "data")
    os.environ["HOME"] = os.path.join(data_home, "home")
    os.makedirs(os.environ["HOME"])
    os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
    host = team.AgentHost(build_dir, data_home, cloud.arming())
    try:
        setup = TicketClient(host.port, alice)
        projects = os.path.join(host.app_folder, "Tenants", team.ALICE, "Projects")
        with open(os.path.join(projects, SCRIPT), "w") as f:
            f.write("#!/bin/sh\necho started\n")
        os.chmod(os.path.join(projects, SCRIPT), 0o755)
        if not args.no_identity:
            reply = setup.ask("signing.importP12", {"p12Base64": team.signing_bundle(scratch, BUNDLE_PASSWORD), "password": BUNDLE_PASSWORD})
            print("A's signing identity:", "imported" if "result" in reply else f"not imported: {reply.get('error')}")
        check = setup.ask("scripts.exec", {"path": SCRIPT})
        if "result" not in check or check["result"].get("exitCode") != 0:
            sys.exit(f"A's script does not run here: {check}")
        setup.close()

        idle = timed_round_trips(host.port, bob, args.seconds)
        stop, threads, tally = start_loops(host.port, alice, args.loops)
        try:
            loaded = timed_round_trips(host.port, bob, args.seconds)
        finally:
            stop.set()
            for thread in threads:
                thread.join(timeout=120)
        print(f"A: {args.loops} loops of scripts.exec, {tally['ok']} starts worked, {tally['failed']} failed"
              + (f" (last: {tally['last error']})" if tally["failed"] else ""))
        for method in ("ping", "logs.report"):
            print(summary(f"B {method}, no loops (anchor)", idle[method]))
            print(summary(f"B {method}, A's loops running", loaded[method]))
            ratio = statistics.median(loaded[method]) / statistics.median(idle[method])
            print(f"{'':<34} p50 loaded/idle {ratio:.2f}")
    finally:
        host.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--loops", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--no-identity", action="store_true")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    if not os.access(os.path.join(build_dir, "tests", "programs", "agent_server_host"), os.X_OK):
        sys.exit("build tests/programs/agent_server_host first")
    if not shutil.which("bwrap"):
        sys.exit("bwrap is missing: a member's starts run only in its sandbox")
    # Where the end-to-end tests keep theirs: a sandbox must be able to
    # show the teammate's folders there.
    scratch = tempfile.mkdtemp(prefix="start-fairness-", dir=scratch_parent(build_dir))
    try:
        run(build_dir, scratch, args)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
