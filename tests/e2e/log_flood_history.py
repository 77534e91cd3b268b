"""The headless host's log under a flood from clients that never gave the PIN:
250 parties (other accounts of this computer, each from a loopback address
of its own, 127.0.0.2 - .251; on this computer a client is counted by its
account, not its address) each send pings and requests with a wrong PIN on
the agent port, pipelined, reconnecting now and then, for 30 s.

The log starts out nearly full, its first older copy nearly at its limit
and all five older copies present, and the owner (127.0.0.1, with the PIN)
writes a marker line just before the flood. Afterwards:
- the marker is still in the log or an older copy;
- the flood's lines stay within the host-wide share of clients without
  proof (a burst of 100, then 20 a second) and the wrong PINs the limiter
  let be checked, and the lines written tell what was held back;
- the log was cut once: the first older copy moved on to the second, the
  fifth was dropped, and every kept file is within its size budget."""

import asyncio
import json
import os
import shutil
import struct
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from agent_client import call, connect, frame, request_bytes, socket_of  # noqa: E402
from checks import Checks, skip, wait_until  # noqa: E402
from headless_host import Host  # noqa: E402
from scratch import scratch_parent  # noqa: E402

# The flood keeps a core busy for as long as it lasts. In half a minute the
# parties get tens of thousands of requests answered against the share's
# few hundred lines, and the lines the share lets through fill the room
# left before the log is cut.
FLOOD_SECONDS = 30
ADDRESSES = ["127.0.0.%d" % n for n in range(2, 252)]
# Each address's connections are made by an account of its own.
FIRST_ACCOUNT = 61000
WRONG = "000000"
BATCH = 10              # 5 pings and 5 wrong PINs a write
BATCHES_A_CONNECTION = 20
TRIM_THRESHOLD = 2000001
OLDER_COPY_LIMIT = 10000000
OLDER_COPIES = 5
BURST, LINES_A_SECOND = 100, 20
# Wrong PINs the host checks are written beside that share, and the PIN
# limiter lets addresses without a recent login have 60 checked at once,
# then one a second, all of them together.
PIN_BURST, PINS_A_SECOND = 60, 1
# Lines of the owner's and the host's own beside the flood's: the owner's
# PIN line after the flood, and the capture engine's complaint that there is
# no display, at most one every 8 s (4 in the flood's 30 s).
OTHER_LINES = 40


def filler(size, label):
    """Log lines of `label` making exactly `size` bytes."""
    line = f"2026-01-01T00:00:00Z [filler] {label} " + "x" * 60 + "\n"
    text = line * (size // len(line))
    return text + "y" * (size - len(text) - 1) + "\n" if size > len(text) else text


def prefill(logs):
    os.makedirs(logs, mode=0o700)
    with open(os.path.join(logs, "ambervale.log"), "w") as f:
        f.write(filler(TRIM_THRESHOLD - 40000, "current"))
    with open(os.path.join(logs, "ambervale.log.1"), "w") as f:
        f.write(filler(OLDER_COPY_LIMIT - 200000, "copy1"))
    for copy in range(2, OLDER_COPIES + 1):
        with open(os.path.join(logs, f"ambervale.log.{copy}"), "w") as f:
            f.write(filler(1000, f"copy{copy}"))


async def open_as(port, source, account):
    """A connection of `account` from `source`."""
    sock = socket_of(account)
    try:
        sock.setblocking(False)
        sock.bind((source, 0))
        await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
    except OSError:
        sock.close()
        raise
    return await asyncio.open_connection(sock=sock)


async def client(port, source, account, deadline, totals):
    pings = b"".join(frame(request_bytes("ping", f"p{n}")) for n in range(BATCH // 2))
    guesses = b"".join(frame(request_bytes("simulators.boot", f"w{n}", {"udid": "x"}, WRONG))
                       for n in range(BATCH // 2))
    while time.monotonic() < deadline:
        try:
            reader, writer = await open_as(port, source, account)
        except OSError as error:
            totals["errors"].append(str(error))
            await asyncio.sleep(0.1)
            continue
        try:
            for _ in range(BATCHES_A_CONNECTION):
                if time.monotonic() >= deadline:
                    break
                writer.write(pings + guesses)
                await writer.drain()
                for _ in range(BATCH):
                    (length,) = struct.unpack(">I", await reader.readexactly(4))
                    reply = json.loads(await reader.readexactly(length))
                    totals["answered"] += 1
                    totals["refused"] += "error" in reply
        except (OSError, asyncio.IncompleteReadError) as error:
            totals["errors"].append(str(error))
        finally:
            writer.close()
            try:
                await writer.wait_closed()
            except OSError:
                pass


async def flood(port, seconds):
    totals = {"answered": 0, "refused": 0, "errors": []}
    deadline = time.monotonic() + seconds
    await asyncio.gather(*(client(port, source, FIRST_ACCOUNT + n, deadline, totals)
                           for n, source in enumerate(ADDRESSES)))
    return totals


def kept_files(logs):
    return sorted(name for name in os.listdir(logs) if name.startswith("ambervale.log"))


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def main():
    build = sys.argv[1]
    if os.geteuid() != 0:
        skip("the flood's clients are other accounts of this computer, which only root can make")
    root = tempfile.mkdtemp(prefix="velto-log-flood-", dir=scratch_parent(build))
    checks = Checks()
    home = os.path.join(root, "home")
    logs = os.path.join(home, ".local", "share", "VeltoMacAmbervale", "Logs")
    prefill(logs)
    host = Host(build, home)
    try:
        _, pin, _ = host.start_and_wait(checks)
        port = host.ports[1]
        marker = f"MARKER-{uuid.uuid4()}"
        started = time.monotonic()
        with connect(port) as owner:
            reply = call(owner, "logs.report", "marker", params={"level": "info", "message": marker}, pin=pin)
        checks.expect(reply.get("result") is True, "the owner writes the marker line with the PIN", reply)
        checks.expect(host.wait_for_log(marker), "the marker is in the log")
        before = host.log()
        at = before.find(marker)
        lines_before = before[at:].count("\n")

        totals = asyncio.run(flood(port, FLOOD_SECONDS))
        errors = totals.pop("errors")
        checks.expect(not errors, "no client lost its connection", errors[:3])
        checks.expect(totals["answered"] >= len(ADDRESSES) * FLOOD_SECONDS,
                      f"the flood had at least one answered request per party and second "
                      f"({len(ADDRESSES) * FLOOD_SECONDS})", totals)
        checks.expect(totals["refused"] * 2 == totals["answered"], "every request with a wrong PIN was refused",
                      totals)
        with connect(port) as owner:
            call(owner, "logs.report", "end", params={"level": "info", "message": "flood over"}, pin=pin)
        checks.expect(host.wait_for_log("INFO flood over"), "the owner's line after the flood is in")
        elapsed = time.monotonic() - started
    finally:
        host.stop()

    names = kept_files(logs)
    checks.expect(names == ["ambervale.log"] + [f"ambervale.log.{n}" for n in range(1, OLDER_COPIES + 1)],
                  "the log and five older copies are kept, no more", names)
    sizes = {name: os.path.getsize(os.path.join(logs, name)) for name in names}
    checks.expect(sizes.get("ambervale.log", TRIM_THRESHOLD) < TRIM_THRESHOLD,
                  "the log is below the size it is cut at", sizes)
    checks.expect(all(sizes[name] <= OLDER_COPY_LIMIT for name in names if name != "ambervale.log"),
                  "every older copy is within its limit", sizes)
    checks.expect(sum(sizes.values()) <= TRIM_THRESHOLD + OLDER_COPIES * OLDER_COPY_LIMIT,
                  "all of them together are within the log's budget", sum(sizes.values()))
    older = {name: read(os.path.join(logs, name)) for name in names}
    checks.expect(older.get("ambervale.log.2", "").startswith("2026-01-01T00:00:00Z [filler] copy1 "),
                  "the full first copy moved on to the second when the log was cut")
    checks.expect(older.get("ambervale.log.5", "").startswith("2026-01-01T00:00:00Z [filler] copy4 "),
                  "the fifth copy was dropped and the fourth took its place")

    text = "".join(older[name] for name in reversed(names[1:])) + older.get("ambervale.log", "")
    at = text.find(marker)
    checks.expect(at >= 0, "the marker written before the flood survives")
    # Up to the owner's line after the flood: the host's own lines when it stops are no part of it.
    end = text.find("INFO flood over\n", at)
    added = text[at:end].count("\n") - lines_before if at >= 0 and end >= 0 else None
    allowed = BURST + LINES_A_SECOND * elapsed + PIN_BURST + PINS_A_SECOND * elapsed + OTHER_LINES
    print(f"flood: {totals['answered']} requests answered in {FLOOD_SECONDS} s, {added} lines written "
          f"(at most {allowed:.0f} allowed over {elapsed:.0f} s); kept files {sizes}")
    checks.expect(added is not None and added <= allowed,
                  "the flood's lines stay within the share of clients without proof and the checked wrong PINs", added)
    checks.expect("held back host-wide)" in text[at:], "the lines written tell what the budget held back")
    if checks.failures:
        host.print_log_tail(6000)
    shutil.rmtree(root, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
