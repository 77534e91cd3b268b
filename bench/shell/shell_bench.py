"""Measures interactive shells on two SSH servers with python3-asyncssh:

  echo       one byte typed into a terminal until its echo comes back
  reconnect  a new connection until the client sees its old shell again:
             ours resumes a parked shell (VELTO_SHELL_SESSION_ID, until the
             "attached" marker); sshd runs "tmux attach" (until the pane's
             text is redrawn)
  exec       for reading the above: a new connection running "true", the
             part of a reconnect that is the server's per-connection cost

  shell_bench.py <key> <our port> <our user> <sshd port> <sshd user> [rounds]

Prints one line per measurement with the median for each server and the
ratio ours/sshd (lower is better).
"""

import asyncio
import os
import statistics
import sys
import tempfile
import time
import uuid
import warnings

warnings.filterwarnings("ignore")  # Debian's asyncssh warns about old ciphers on import
import asyncssh  # noqa: E402

MARK = b"velto-bench-mark"


async def connect(port, user, key):
    return await asyncssh.connect("127.0.0.1", port, username=user, client_keys=[key], known_hosts=None,
                                  agent_path=None)


async def read_until(process, needle, seen=b""):
    while needle not in seen:
        data = await process.stdout.read(65536)
        if not data:
            raise EOFError(f"channel ended before {needle!r}")
        seen += data
    return seen


async def echo_latencies(port, user, key, rounds, env=None):
    """Seconds from writing one byte to reading its echo, `rounds` times."""
    async with await connect(port, user, key) as connection:
        process = await connection.create_process(term_type="xterm", env=env or {}, encoding=None)
        # The kernel's line discipline echoes each byte at once; cat only
        # drains the input. Both servers then relay the same thing.
        process.stdin.write(b"stty -icanon echo; printf '%s\\n' velto-bench-ready; exec cat >/dev/null\r")
        await read_until(process, b"velto-bench-ready\r\n")
        # Let the shell settle into cat before measuring.
        for _ in range(20):
            process.stdin.write(b"x")
            await read_until(process, b"x")
        samples = []
        for n in range(rounds):
            byte = bytes([ord("a") + n % 26])
            start = time.perf_counter()
            process.stdin.write(byte)
            await read_until(process, byte)
            samples.append(time.perf_counter() - start)
        process.stdin.write(b"\x03")
        return samples


async def park(process):
    """Ends the client's input: the host parks the shell before it closes the
    channel, so the shell is parked once the close arrives."""
    process.stdin.write_eof()
    await process.wait_closed()


async def ours_reconnect(port, user, key, rounds):
    shell_id = f"bench-{uuid.uuid4()}"
    env = {"VELTO_SHELL_SESSION_ID": shell_id}
    async with await connect(port, user, key) as connection:
        process = await connection.create_process(term_type="xterm", env=env, encoding=None)
        await read_until(process, b";spawned;" + shell_id.encode())
        await park(process)
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        async with await connect(port, user, key) as connection:
            process = await connection.create_process(term_type="xterm", env=env, encoding=None)
            await read_until(process, b";attached;" + shell_id.encode())
            samples.append(time.perf_counter() - start)
            await park(process)
    return samples


async def tmux_reconnect(port, user, key, rounds):
    socket = os.path.join(tempfile.gettempdir(), f"velto-bench-tmux-{uuid.uuid4().hex[:8]}")
    tmux = f"tmux -f /dev/null -S {socket}"
    async with await connect(port, user, key) as connection:
        await connection.run(f"{tmux} new-session -d -s bench -x 80 -y 24 && "
                             f"{tmux} send-keys -t bench 'printf \"%s\\n\" {MARK.decode()}' Enter", check=True)
    samples = []
    try:
        for _ in range(rounds):
            start = time.perf_counter()
            async with await connect(port, user, key) as connection:
                process = await connection.create_process(f"{tmux} attach -t bench", term_type="xterm",
                                                          encoding=None)
                await read_until(process, MARK)
                samples.append(time.perf_counter() - start)
    finally:
        async with await connect(port, user, key) as connection:
            await connection.run(f"{tmux} kill-server")
    return samples


async def connect_exec(port, user, key, rounds):
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        async with await connect(port, user, key) as connection:
            await connection.run("true", check=True)
        samples.append(time.perf_counter() - start)
    return samples


def line(label, ours, theirs):
    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"{label:<52} ours {a * 1000:8.3f} ms   sshd {b * 1000:8.3f} ms   ratio {a / b:6.2f}", flush=True)


async def main():
    key_path, our_port, our_user, sshd_port, sshd_user = sys.argv[1:6]
    rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 200
    key = asyncssh.read_private_key(key_path)
    ours = await echo_latencies(int(our_port), our_user, key, rounds)
    theirs = await echo_latencies(int(sshd_port), sshd_user, key, rounds)
    line("keystroke echo (1 byte in, its echo out)", ours, theirs)
    reconnects = max(5, rounds // 10)
    ours = await ours_reconnect(int(our_port), our_user, key, reconnects)
    theirs = await tmux_reconnect(int(sshd_port), sshd_user, key, reconnects)
    line("reconnect: parked shell vs tmux attach over sshd", ours, theirs)
    ours = await connect_exec(int(our_port), our_user, key, reconnects)
    theirs = await connect_exec(int(sshd_port), sshd_user, key, reconnects)
    line("  (for reference: new connection + exec true)", ours, theirs)


if __name__ == "__main__":
    asyncio.run(main())
