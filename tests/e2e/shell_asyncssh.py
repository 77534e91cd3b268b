"""Interactive shells through python3-asyncssh on 127.0.0.1: the "spawned"
marker, a connection dropped while a command keeps printing and its shell
taken back with what it printed meanwhile, force-new, window changes, the
cap of 16 parked shells, exit statuses, and shells that are collected once
they end."""

import asyncio
import os
import re
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from ssh_host_fixture import Checks, SSHHost, skip  # noqa: E402

warnings.filterwarnings("ignore")  # Debian's asyncssh warns about old ciphers on import
try:
    import asyncssh
except ImportError:
    skip("python3-asyncssh is not installed")

PIN = "314159"
MARKER = re.compile(rb"\x1b\]777;velto-shell;([^;\x07]+);([^\x07]+)\x07")
TIMEOUT = 30


class Shell:
    """One attach to a shell over a connection of its own."""

    def __init__(self, connection, process):
        self.connection = connection
        self.process = process
        self.output = b""
        self.kind = None
        self.id = None

    @classmethod
    async def open(cls, host, env=None, size=(80, 24)):
        connection = await asyncssh.connect("127.0.0.1", host.port, username="velto", password=PIN,
                                            known_hosts=None, client_keys=None, agent_path=None)
        process = await connection.create_process(term_type="xterm", term_size=size, env=env or {},
                                                  encoding=None)
        shell = cls(connection, process)
        match = await shell.expect(MARKER)
        shell.kind, shell.id = match.group(1).decode(), match.group(2).decode()
        shell.marker_first = match.start() == 0
        return shell

    async def expect(self, pattern, start=0):
        """Reads until `pattern` (bytes or compiled) occurs at or after `start`."""
        regex = re.compile(re.escape(pattern)) if isinstance(pattern, bytes) else pattern

        async def read():
            while True:
                match = regex.search(self.output, start)
                if match:
                    return match
                data = await self.process.stdout.read(65536)
                if not data:
                    raise EOFError(f"channel ended before {pattern!r}: {self.output[-400:]!r}")
                self.output += data

        try:
            return await asyncio.wait_for(read(), TIMEOUT)
        except asyncio.TimeoutError:
            raise EOFError(f"no {pattern!r} within {TIMEOUT} s: {self.output[-400:]!r}") from None

    async def shows(self, pattern):
        """Whether `pattern` comes before the channel ends or the time runs out."""
        try:
            return await self.expect(pattern) is not None
        except EOFError:
            return False

    def type(self, line):
        self.process.stdin.write(line.encode() + b"\r")

    async def close(self):
        self.connection.close()
        await self.connection.wait_closed()


async def wait_for(condition, timeout=TIMEOUT):
    """Waits until condition() holds, looking again every 20 ms; the event
    loop runs meanwhile (asyncssh closes an aborted socket on it)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.02)
    return True


def logged(host, pattern):
    return re.search(pattern, host.log_text())


async def wait_logged(host, pattern, count=1):
    return await wait_for(lambda: len(re.findall(pattern, host.log_text())) >= count)


async def shell_pid(host, shell_id, count=1):
    """The pid of the count-th shell started under an id, once it is logged."""
    pattern = rf"shell pty ready id={re.escape(shell_id)} pid=(\d+)"
    await wait_logged(host, pattern, count)
    found = re.findall(pattern, host.log_text())
    return int(found[count - 1]) if len(found) >= count else None


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def zsh_home():
    """A home folder with an empty .zshrc, so zsh's first-run wizard never starts."""
    home = tempfile.mkdtemp(prefix="velto-shell-home-")
    open(os.path.join(home, ".zshrc"), "w").close()
    return home


async def new_shell_checks(host, checks):
    shell = await Shell.open(host, size=(132, 50))
    checks.expect(shell.kind == "spawned" and shell.marker_first,
                  f"a new shell's first output is the spawned marker ({shell.kind})")
    checks.expect(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", shell.id) is not None,
                  f"without an id the shell gets a lower-case UUID ({shell.id})")
    shell.type('print -r -- "ID|$VELTO_SHELL_SESSION_ID|$TERM|$(stty size)|$((20+22))"')
    checks.expect(await shell.shows(f"ID|{shell.id}|xterm|50 132|42".encode()),
                  "the shell knows its id and starts at the client's 132x50 with its terminal type xterm")

    shell.type('for f in /proc/$$/fd/*; do print -r -- "FD ${f:t} $(readlink $f)"; done; print -r -- "FDS-$((1+1))"')
    match = await shell.expect(b"FDS-2")
    listing = re.findall(rb"FD (\d+) (\S+)\r\n", shell.output[:match.start()])
    targets = {fd: target for fd, target in listing}
    checks.expect(listing and all(t.startswith(b"/dev/pts/") or t == b"/dev/tty" for t in targets.values()),
                  f"the shell holds only its terminal, nothing of the host ({targets})")
    await shell.close()


def set_state(path, word):
    """Replaces the state file whole: the loop reads it between truncation
    and write otherwise, and prints a line with no word."""
    with open(path + ".new", "w") as f:
        f.write(word)
    os.replace(path + ".new", path)


def read_progress(path):
    """The shell's last line number and state, as its loop wrote them."""
    try:
        with open(path) as f:
            number, state = f.read().split()
        return int(number), state
    except (OSError, ValueError):
        return -1, ""


async def drop_and_resume_checks(host, checks):
    state = os.path.join(host.root, "tick-state")
    progress = os.path.join(host.root, "tick-progress")
    set_state(state, "before")
    first = await Shell.open(host, env={"VELTO_SHELL_SESSION_ID": "drop-1"})
    checks.expect(first.kind == "spawned" and first.id == "drop-1", "a named new shell is spawned under its id")
    pid = await shell_pid(host, "drop-1")
    # A command that keeps printing numbered lines, each with the state file's
    # word, and notes in a file how far it got.
    first.type(f'i=0; while :; do s=$(<{state}); [[ $s == stop ]] && break; print -r -- "tick-$i-$s"; '
               f'print -r -- "$i $s" >| {progress}; ((i++)); sleep 0.01; done')
    await first.expect(b"tick-5-before\r\n")
    # The TCP connection goes away without a goodbye while the loop prints.
    first.connection.abort()
    checks.expect(await wait_logged(host, rf"shell detached id=drop-1 pid={pid} \(parked\)"),
                  "the dropped shell is parked, not ended")

    # While parked the shell goes on: wait until it has printed five lines
    # that say so (the file tells; nothing reads its terminal now).
    set_state(state, "parked")
    await wait_for(lambda: read_progress(progress)[1] == "parked")
    first_parked = read_progress(progress)[0]
    printed = await wait_for(lambda: read_progress(progress)[0] >= first_parked + 5)
    checks.expect(printed, "the parked shell keeps running")
    set_state(state, "after")

    second = await Shell.open(host, env={"VELTO_SHELL_SESSION_ID": "drop-1"})
    checks.expect(second.kind == "attached" and second.id == "drop-1" and second.marker_first,
                  f"the same id on a new connection gets the attached marker first ({second.kind})")
    checks.expect(await wait_logged(host, rf"shell reattach id=drop-1 pid={pid} cwd="),
                  "the resumed shell is the same process")
    await second.expect(re.compile(rb"(?:tick-\d+-after\r\n.*){5}", re.S))
    lines = second.output[MARKER.search(second.output).end():].split(b"\r\n")
    # The first line may be the rest of one that the drop cut; that one does
    # not begin with "tick-".
    parsed = [re.fullmatch(rb"tick-(\d+)-(\w+)", line) for line in lines[:-1]]
    ticks = [(int(m.group(1)), m.group(2).decode()) for m in parsed if m]
    numbers = [n for n, _ in ticks]
    contiguous = len(numbers) > 1 and numbers == list(range(numbers[0], numbers[0] + len(numbers)))
    checks.expect(contiguous, f"the lines after the marker follow each other ({numbers[:3]}..{numbers[-3:]})"
                              + ("" if contiguous else f": {numbers} in {second.output!r}"))
    while_parked = [n for n, word in ticks if word == "parked"]
    checks.expect(all(n in while_parked for n in range(first_parked, first_parked + 6)),
                  f"the lines printed while parked arrive after the marker ({first_parked}.. in {while_parked[:8]})")
    # The loop ends when the state file says so; the shell then reads the
    # next typed line.
    set_state(state, "stop")
    second.type('print -r -- "stopped-$((2*2))"')
    await second.expect(b"stopped-4")
    await second.close()
    checks.expect(await wait_logged(host, r"shell detached id=drop-1 pid=\d+ \(parked\)", 2),
                  "a clean disconnect parks the shell too")

    renewed = await Shell.open(host, env={"VELTO_SHELL_SESSION_ID": "drop-1", "VELTO_SHELL_FORCE_NEW": "1"})
    new_pid = await shell_pid(host, "drop-1", 2)
    checks.expect(renewed.kind == "spawned" and renewed.id == "drop-1" and new_pid not in (None, pid),
                  f"force-new starts a fresh shell under the same id ({renewed.kind}, {pid} -> {new_pid})")
    checks.expect(await wait_logged(host, rf"shell park killed id=drop-1 pid={pid}") and
                  await wait_for(lambda: process_gone(pid)),
                  "force-new ends the parked shell, and it is collected")
    await renewed.close()


async def window_checks(host, checks):
    shell = await Shell.open(host)
    for step, (columns, rows, expected) in enumerate([(10, 3, b"8 20"), (100, 30, b"30 100")]):
        shell.process.change_terminal_size(columns, rows)
        shell.type(f'print -r -- "W{step}|$(stty size)|$((500+{step}))"')
        checks.expect(await shell.shows(b"W%d|%s|%d" % (step, expected, 500 + step)),
                      f"a window change to {columns}x{rows} shows as {expected.decode()} in stty size")
    await shell.close()


async def exit_checks(host, checks):
    for code in (0, 5):
        shell = await Shell.open(host)
        pid = await shell_pid(host, shell.id)
        shell.type(f'print -r -- "last-$((9*9))"; exit {code}')
        shell.output += await asyncio.wait_for(shell.process.stdout.read(), TIMEOUT)
        await asyncio.wait_for(shell.process.wait(), TIMEOUT)
        checks.expect(shell.process.exit_status == code and b"last-81" in shell.output,
                      f"exit {code} in the shell ends the channel with status {code} after its output "
                      f"({shell.process.exit_status})")
        checks.expect(await wait_for(lambda: process_gone(pid)), "the ended shell is collected, not left a zombie")
        checks.expect(await wait_logged(host, rf"shell exit id={shell.id} status={code}"), "the exit is logged")
        await shell.close()


async def eviction_checks(host, checks):
    pids = {}
    for n in range(17):
        name = f"e-{n:02d}"
        shell = await Shell.open(host, env={"VELTO_SHELL_SESSION_ID": name})
        pids[name] = await shell_pid(host, name)
        await shell.close()
        if not await wait_logged(host, rf"shell detached id={name} pid=\d+ \(parked\)"):
            checks.expect(False, f"shell {name} was parked")
            return
    checks.expect(await wait_logged(host, rf"shell park id=e-16 pid={pids['e-16']} n=17"),
                  "the 17th park counts 17 shells")
    checks.expect(await wait_logged(host, rf"shell park killed id=e-00 pid={pids['e-00']}") and
                  logged(host, r"shell park killed id=e-(?!00)") is None,
                  "the 17th parked shell ends the oldest one, and only it")
    checks.expect(await wait_for(lambda: process_gone(pids["e-00"])), "the evicted shell is gone")
    kept = await Shell.open(host, env={"VELTO_SHELL_SESSION_ID": "e-01"})
    checks.expect(kept.kind == "attached", f"the second oldest is still parked ({kept.kind})")
    await kept.close()
    evicted = await Shell.open(host, env={"VELTO_SHELL_SESSION_ID": "e-00"})
    checks.expect(evicted.kind == "spawned", f"the evicted id starts a new shell ({evicted.kind})")
    await evicted.close()


async def run_all(build_dir, checks):
    host = SSHHost(build_dir, PIN, env={"HOME": os.environ["HOME"]}, login_shell="/bin/zsh")
    try:
        await new_shell_checks(host, checks)
        await drop_and_resume_checks(host, checks)
        await window_checks(host, checks)
        await exit_checks(host, checks)
    finally:
        host.stop()
    report(host, checks)
    # The cap is counted in a host of its own, with no shell parked before.
    host = SSHHost(build_dir, PIN, env={"HOME": os.environ["HOME"]}, login_shell="/bin/zsh")
    try:
        await eviction_checks(host, checks)
    finally:
        host.stop()
    report(host, checks)


def report(host, checks):
    if checks.failures:
        print("---- server log ----")
        print(host.log_text())
    host.cleanup()


def main():
    if not os.access("/bin/zsh", os.X_OK):
        skip("/bin/zsh is not installed")
    os.environ["HOME"] = zsh_home()
    checks = Checks()
    try:
        asyncio.run(run_all(sys.argv[1], checks))
    except (asyncssh.Error, OSError, EOFError, asyncio.TimeoutError) as error:
        checks.expect(False, f"the session ran to its end ({type(error).__name__}: {error})")
    checks.finish()


if __name__ == "__main__":
    main()
