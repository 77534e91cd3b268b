"""The headless host's agent port against clients that try to take it over,
from other accounts of this computer than the owner's (each a party of its
own, whatever loopback address it uses; the host counts a local client by
its party, "local:uid:<n>"):
- 64 idle connections of one account from 127.0.0.2 get only that party's
  share, and its connection from 127.0.0.3 finds the share full; the owner
  still pings;
- 512 connections of 16 accounts, each holding a frame of 4 MiB - 1
  bytes short of its end: the host's peak resident size stays far below
  what they sent, and the owner still pings;
- 40,000 connections refused at the ceiling leave an earlier
  "lan_credential_denied" line in the log (or its older part) and add only
  a few hundred lines;
- 5,000 pings from one account that never gave the PIN are all answered
  but add only a few hundred lines, whose counts account for every one,
  while every request line of a client of that account that gave the PIN
  is written;
- 5,000 requests with a wrong PIN from one account keep the first
  "lan_credential_denied" line of the burst, add only a few hundred lines,
  and the counts on the lines they do write account for every one."""

import os
import re
import resource
import shutil
import struct
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from agent_client import call, call_once, connect, frame, read_reply, request_bytes  # noqa: E402
from checks import Checks, skip, wait_until  # noqa: E402
from headless_host import Host  # noqa: E402
from scratch import scratch_parent  # noqa: E402

MIB = 1 << 20
MAX_FRAME = 4 * MIB
# Peak growth allowed for 512 x 4 MiB sent (2 GiB): the held frames' bound
# (64 MiB), a read buffer per connection, the sanitizer's shadow and slack.
RSS_GROWTH_BOUND = 256 * MIB
REFUSED_EVENTS = 40000
WRONG_PINS = 5000
PINGS = 5000
PROVEN_PINGS = 50
FLOOD_ADDRESSES = ["127.0.0.%d" % n for n in range(2, 18)]
# The accounts the clients run as, one per flood address, and one each for
# the later phases: parties apart from the owner and from each other.
FLOOD_ACCOUNTS = list(range(60102, 60118))
IDLE_ACCOUNT = 60101
REFUSED_ACCOUNT = 60118
WRONG_PIN_ACCOUNT = 60119
PING_ACCOUNT = 60120
GUESS_ACCOUNT = 60121
# ASan's quarantine keeps freed blocks resident by design (256 MiB by
# default), which would hide what the host itself keeps.
ASAN_OPTIONS = "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"


def status_bytes(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024


def closed_now(sock):
    """Whether the host has closed the connection (without waiting)."""
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


def pings(port, source="127.0.0.1"):
    return (call_once(port, "ping", source=source) or {}).get("result") == "pong"


def as_account(account, work):
    """Runs `work()` in a child process of `account`; answers whether it returned true."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setresgid(account, account, account)
            os.setresuid(account, account, account)
            os._exit(0 if work() else 1)
        finally:
            os._exit(2)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0


def per_party_share(port, checks):
    held = [connect(port, "127.0.0.2", IDLE_ACCOUNT) for _ in range(64)]
    try:
        checks.expect(pings(port), "the owner pings beside 64 idle connections of another account")
        refused = wait_until(lambda: sum(closed_now(s) for s in held) >= 32)
        closed = sum(closed_now(s) for s in held)
        checks.expect(refused and closed == 32, "that account keeps 32 connections, the other 32 are closed", closed)
        with connect(port, "127.0.0.3", IDLE_ACCOUNT) as other:
            checks.expect(wait_until(lambda: closed_now(other)) and sum(closed_now(s) for s in held) == 32,
                          "its connection from 127.0.0.3 is closed while its 32 stay: one account is one party")
    finally:
        for sock in held:
            sock.close()


def hold_partial_frames(socks, payload, results):
    """Sends a 4 MiB frame but its last byte on each of `socks`."""
    header = struct.pack(">I", MAX_FRAME)
    for sock in socks:
        if isinstance(sock, str):
            results.append(sock)
            continue
        try:
            sock.sendall(header + payload)
            results.append(sock)
        except OSError:
            results.append("closed")
            sock.close()


def bounded_memory(host, pid, port, checks):
    rss_before = status_bytes(pid, "VmRSS")
    payload = b" " * (MAX_FRAME - 1)
    results = []
    # Connections of another account are made by a child process of it, one
    # at a time; the frames are then sent side by side.
    parties = []
    for address, account in zip(FLOOD_ADDRESSES, FLOOD_ACCOUNTS):
        socks = []
        for _ in range(32):
            try:
                socks.append(connect(port, address, account))
            except OSError:
                socks.append("refused")
        parties.append(socks)
    threads = [threading.Thread(target=hold_partial_frames, args=(socks, payload, results)) for socks in parties]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    held = [r for r in results if not isinstance(r, str)]
    try:
        checks.expect(len(results) == 512, "512 connections sent their partial frames", len(results))
        checks.expect(pings(port), "the owner pings beside 512 connections holding partial frames")
        growth = status_bytes(pid, "VmHWM") - rss_before
        checks.expect(growth < RSS_GROWTH_BOUND,
                      f"the host's peak resident size grew by less than {RSS_GROWTH_BOUND // MIB} MiB", growth)
        checks.expect(host.wait_for_log("bytes of unfinished frames while clients held more than 67108864"),
                      "the largest holders are closed and logged")
    finally:
        for sock in held:
            sock.close()


def log_files(host):
    """The older part and the log, which continues it byte for byte."""
    older = host.log_path() + ".1"
    text = ""
    if os.path.exists(older):
        with open(older, encoding="utf-8", errors="replace") as f:
            text = f.read()
    return text + host.log()


def paced_total(text, line):
    """The events a paced log line accounts for: its lines and the counts they carry."""
    total = 0
    # The count of lines the host-wide budget held back may follow a line's own.
    held = r"(?: \((\d+) more since the last line(?:; \d+ held back host-wide)?\)| \(\d+ held back host-wide\))?"
    for match in re.finditer(re.escape(line) + held + r"\n", text):
        total += 1 + int(match.group(1) or 0)
    return total


def refused_total(text, account):
    return paced_total(text, f"agent client local:uid:{account} refused: too many connections")


def refuse_connections(port, source, count, failures, account=None):
    for _ in range(count):
        try:
            with connect(port, source, account) as sock:
                if sock.recv(1) != b"":
                    failures.append("data")
        except ConnectionResetError:
            pass
        except OSError as error:
            failures.append(str(error))


def flooded_log_keeps_the_denial(host, port, pin, checks):
    source = "127.0.0.18"
    wrong = "000000" if pin != "000000" else "111111"
    denied = "[auth] lan_credential_denied method=simulators.boot pinPresent=true"

    # The phases before spent the log's host-wide share for clients without
    # proof, and a line held back for the host's sake is only counted on the
    # address's next one: guess again (from an address of its own, fewer
    # times than pause it) until a line is written.
    def guess_logged(attempt):
        with connect(port, "127.0.0.21", WRONG_PIN_ACCOUNT) as guesser:
            reply = call(guesser, "simulators.boot", f"wrong-pin-{attempt}", params={"udid": "x"}, pin=wrong)
        # The owner's line comes after whatever the host logged of the guess:
        # once it is in, a denial line missing was held back, not late.
        mark = f"after wrong PIN {attempt}"
        with connect(port) as owner:
            call(owner, "logs.report", f"mark-{attempt}", params={"level": "info", "message": mark}, pin=pin)
        return "error" in reply, host.wait_for_log(mark) is not None and denied in host.log()

    refused, logged = True, False
    for attempt in range(4):
        refused_now, logged = guess_logged(attempt)
        refused = refused and refused_now
        if logged:
            break
    checks.expect(refused, "a wrong PIN is refused")
    checks.expect(logged, "the wrong PIN is logged")

    # The party's share, each connection past its first request so that
    # it may stay.
    holders = [connect(port, source, REFUSED_ACCOUNT) for _ in range(32)]
    for n, sock in enumerate(holders):
        call(sock, "ping", f"hold-{n}")
    try:
        # Four processes of the account connect side by side.
        def refuse_many():
            failures = []
            refuse_connections(port, source, REFUSED_EVENTS // 4, failures)
            return not failures

        outcomes = []
        threads = [threading.Thread(target=lambda: outcomes.append(as_account(REFUSED_ACCOUNT, refuse_many)))
                   for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        checks.expect(outcomes == [True] * 4, f"{REFUSED_EVENTS} connections of another account from {source} "
                      "are closed unanswered", outcomes)
        # The count of the last second is told by the next refusal's line:
        # refuse more until the log has accounted for them all.
        extra = []

        def accounted():
            refuse_connections(port, source, 1, extra, REFUSED_ACCOUNT)
            return refused_total(log_files(host), REFUSED_ACCOUNT) >= REFUSED_EVENTS

        checks.expect(wait_until(accounted, timeout=120), "the log accounts for every refusal in its counts")
        text = log_files(host)
        at = text.find(denied)
        checks.expect(at >= 0, "the earlier lan_credential_denied line is in ambervale.log or ambervale.log.1")
        added = text[at:].count("\n") - 1 if at >= 0 else None
        checks.expect(added is not None and added <= 400, "the refusals added at most a few hundred lines", added)
    finally:
        for sock in holders:
            sock.close()


def pipelined(port, source, count, prefix, method, params=None, pin=None, account=None):
    """`count` requests on one connection from `source` (of `account`), 100 a write; answers their replies."""
    replies = []
    with connect(port, source, account) as sock:
        for start in range(0, count, 100):
            batch = range(start, min(count, start + 100))
            sock.sendall(b"".join(frame(request_bytes(method, f"{prefix}{n}", params, pin)) for n in batch))
            replies.extend(read_reply(sock) for _ in batch)
    return replies


def guess_pins(port, source, wrong, count, prefix):
    """`count` requests with a wrong PIN from the guessing account; answers whether each was refused."""
    return all("error" in reply for reply in pipelined(port, source, count, prefix, "apps.install",
                                                       {"path": "/x.app"}, wrong, GUESS_ACCOUNT))


def ping_flood_is_paced(host, port, pin, checks):
    """Run before the wrong PINs, which pause the PIN the proven client gives."""
    source = "127.0.0.20"
    answered = "[agent] RPC \u2192 ping ok"
    before = log_files(host)
    results = []
    threads = [threading.Thread(target=lambda n=n: results.append(
        all(reply.get("result") == "pong"
            for reply in pipelined(port, source, PINGS // 4, f"f{n}-", "ping", account=PING_ACCOUNT))))
        for n in range(4)]
    for thread in threads:
        thread.start()
    # Beside the flood, from its party: a client that gave the PIN on its
    # first request. Ids of 8 characters at most, which the log keeps whole.
    with connect(port, source, PING_ACCOUNT) as proven:
        pongs = [call(proven, "ping", f"p{n}", pin=pin if n == 0 else None).get("result")
                 for n in range(PROVEN_PINGS)]
    for thread in threads:
        thread.join()
    checks.expect(results == [True] * 4, f"{PINGS} pings from {source} without the PIN are answered")
    checks.expect(pongs == ["pong"] * PROVEN_PINGS, "a client of that party that gave the PIN is answered")

    # The last second's count is told by the next line: ping on until the
    # log accounts for them all.
    with connect(port, source, PING_ACCOUNT) as more:
        ids = iter(range(10 ** 6))
        checks.expect(wait_until(lambda: call(more, "ping", f"m{next(ids)}").get("result") == "pong" and
                                 paced_total(log_files(host), answered) - paced_total(before, answered)
                                 >= PINGS + PROVEN_PINGS, timeout=120),
                      "the log accounts for every ping in its counts")
    text = log_files(host)
    missing = [n for n in range(PROVEN_PINGS) if f"RPC \u2190 ping id=p{n}\n" not in text]
    checks.expect(not missing, "every request line of the client that gave the PIN is in the log", missing[:5])
    added = text.count("\n") - before.count("\n")
    checks.expect(added <= 400 + 2 * PROVEN_PINGS, "the pings added at most a few hundred lines besides the "
                  "proven client's", added)


def wrong_pins_keep_the_first_denial(host, port, pin, checks):
    """Run last: the wrong PINs pause PIN attempts host-wide for a while."""
    source = "127.0.0.19"
    wrong = "000000" if pin != "000000" else "111111"
    denied = "[auth] lan_credential_denied method=apps.install pinPresent=true\n"
    checks.expect(guess_pins(port, source, wrong, 1, "first"), "a wrong PIN is refused")
    checks.expect(host.wait_for_log(denied), "the first wrong PIN is logged")
    before = log_files(host)
    at = before.rfind(denied)
    first_line = before[before.rfind("\n", 0, at) + 1:at + len(denied)]
    lines_before = before.count("\n")
    results = []
    threads = [threading.Thread(target=lambda n=n: results.append(
        guess_pins(port, source, wrong, WRONG_PINS // 4, f"w{n}-"))) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    checks.expect(results == [True] * 4, f"{WRONG_PINS} wrong PINs from {source} are refused")

    # The last second's count is told by the next line: guess on until the
    # log accounts for them all.
    more = iter(range(10 ** 6))
    checks.expect(wait_until(lambda: guess_pins(port, source, wrong, 1, f"m{next(more)}-") and
                             paced_total(log_files(host), denied[:-1]) >= WRONG_PINS + 1, timeout=120),
                  "the log accounts for every wrong PIN in its counts")
    text = log_files(host)
    checks.expect(first_line in text, "the burst's first lan_credential_denied line is in ambervale.log or ambervale.log.1")
    added = text.count("\n") - lines_before
    checks.expect(added <= 400, "the wrong PINs added at most a few hundred lines", added)


def main():
    build = sys.argv[1]
    if os.geteuid() != 0:
        skip("the clients are other accounts of this computer, which only root can make")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    root = tempfile.mkdtemp(prefix="velto-agent-limits-", dir=scratch_parent(build))
    checks = Checks()
    home = os.path.join(root, "home")
    os.makedirs(home)
    host = Host(build, home, extra_env={"ASAN_OPTIONS": ASAN_OPTIONS})
    try:
        pid, pin, _ = host.start_and_wait(checks)
        port = host.ports[1]
        checks.expect(pings(port), "the owner pings from 127.0.0.1")
        per_party_share(port, checks)
        bounded_memory(host, pid, port, checks)
        flooded_log_keeps_the_denial(host, port, pin, checks)
        ping_flood_is_paced(host, port, pin, checks)
        wrong_pins_keep_the_first_denial(host, port, pin, checks)
    finally:
        host.stop()
        if checks.failures:
            host.print_log_tail(8000)
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
