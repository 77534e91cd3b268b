#!/usr/bin/python3
"""The root helper under a flood of refused connections, on a private
machine (see proxy_sandbox.py): an account that is not approved connects
and hangs up 20,000 times. The helper's log grows by a few kilobytes at
most, and the approved account is answered during the flood and after it.

Usage: proxy_helper_flood.py <build folder>
"""

import datetime
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, wait_until  # noqa: E402
import proxy_sandbox as box  # noqa: E402
from proxy_root import RAW_CALL  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
CONNECTIONS = 20000

# Connects and hangs up at once, CONNECTIONS times and then until told to
# stop on standard input; then one more call read to its end, to show what
# the helper answers this account.
FLOOD = r'''
import json, select, socket, struct, sys
path, count = sys.argv[1], int(sys.argv[2])
done, stop = 0, False
while done < count or not stop:
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.close()
    done += 1
    if done == 1000:
        print("flooding", flush=True)
    if not stop and select.select([sys.stdin], [], [], 0)[0]:
        stop = True
s = socket.socket(socket.AF_UNIX)
s.connect(path)
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print(json.dumps({"connections": done, "answer": json.loads(data[4:].decode())}), flush=True)
'''


def log_size():
    try:
        return os.path.getsize(box.HELPER_LOG)
    except FileNotFoundError:
        return 0


def approved_status():
    """A status call as the approved account, from its own uid."""
    result = box.as_account(box.ACCOUNT, "/", ["/usr/bin/python3", "-c", RAW_CALL, box.SOCKET])
    try:
        answer = json.loads(result.stdout)
        return answer.get("ok") is True and json.loads(answer["reply"]).get("ok") is True
    except (ValueError, KeyError, AttributeError):
        return False


def main():
    box.enter_namespace(())
    box.prepare_machine()
    checks = Checks()
    os.makedirs("/etc/velto", exist_ok=True)
    with open("/etc/velto/proxy-helper.conf", "w") as allow:
        allow.write("allow-uid %d\n" % box.ACCOUNT)
    helper = subprocess.Popen([os.path.join(BUILD, "proxy-helper", "VeltoProxyHelper"), "--listen", box.SOCKET],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    checks.expect(wait_until(lambda: os.path.exists(box.SOCKET), 60), "the helper listens")
    checks.expect(approved_status(), "the approved account is answered")
    before = log_size()

    flood = subprocess.Popen(["setpriv", "--reuid", str(box.NOBODY), "--regid", str(box.NOBODY), "--clear-groups",
                              "/usr/bin/python3", "-c", FLOOD, box.SOCKET, str(CONNECTIONS)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    checks.expect(flood.stdout.readline().strip() == "flooding", "uid 65534 floods the socket")
    # The flood goes on until it is told to stop, so these calls are made during it.
    during = [approved_status() for _ in range(3)]
    checks.expect(all(during) and flood.poll() is None, "the approved account is answered during the flood", during)
    flood.stdin.write("stop\n")
    flood.stdin.flush()
    try:
        report = json.loads(flood.stdout.readline())
    except ValueError:
        report = {}
    flood.wait(timeout=600)
    checks.expect(report.get("connections", 0) >= CONNECTIONS, "%d connections were made" % CONNECTIONS, report)
    reply = json.loads(report.get("answer", {}).get("reply", "{}"))
    checks.expect(reply.get("detail") == "peer não autorizado (uid=65534)", "each one is refused with an answer",
                  report.get("answer"))
    checks.expect(approved_status(), "the approved account is answered after the flood")

    grown = log_size() - before
    checks.expect(0 < grown <= 4096, "the log grew by a few kilobytes at most", grown)
    with open(box.HELPER_LOG, errors="replace") as log:
        refusals = [line for line in log if "uid=65534" in line]
    # However long the flood took here, the helper's own stamps show a line
    # a minute at most, each after the first counting what it left out.
    stamps = [datetime.datetime.strptime(line[1:21], "%Y-%m-%dT%H:%M:%SZ") for line in refusals]
    checks.expect(refusals and all((later - earlier).total_seconds() >= 59 for earlier, later in zip(stamps, stamps[1:])),
                  "the refused account costs a line a minute at most", refusals[:5])
    checks.expect(all("mais " in line for line in refusals[1:]), "and the later lines count the refusals left out",
                  refusals[:5])
    checks.expect(helper.poll() is None, "the helper still runs")
    helper.kill()
    helper.wait()
    checks.finish()


if __name__ == "__main__":
    main()
