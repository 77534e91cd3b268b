"""The examples of docs/ambervale/agent-protocol.md, run as a reader would run
them against the real headless host on 127.0.0.1, with a private Xvfb
desktop for the media port and a stand-in simulator booted for the input
port: each block marked "```python example:<name>" runs with the host's
ports and PIN in its environment and must print what the block marked
"```text output:<name>" shows, line by line ("…" stands for text that
differs from run to run).

Beside the examples: the page's list of open methods is the host's (each of
the methods it names is called without a credential, and exactly those it
calls open are answered), and every method name the host knows is on the
page."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import agent_client  # noqa: E402
import sim_standin  # noqa: E402
from checks import Checks, require_tools, wait_until  # noqa: E402
from headless_host import Host  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGE = os.path.join(SOURCE, "docs", "ambervale", "agent-protocol.md")
METHOD_NAMES = os.path.join(SOURCE, "protocol", "wire", "AmbervaleRPCMethod.hpp")
EXAMPLES = ("agent", "media", "input")
RUNTIME = "com.apple.CoreSimulator.SimRuntime.iOS-17-2"
PHONE = "1F0C0A00-0000-4000-8000-0000000000E5"
CREDENTIAL_TEXT = "credential required: "


def blocks(text, kind):
    """The fenced blocks "```<kind>:<name>" of the page, by name."""
    found = {}
    for match in re.finditer(r"^```" + re.escape(kind) + r":(\w+)\n(.*?)^```$", text, re.M | re.S):
        found.setdefault(match.group(1), []).append(match.group(2))
    return found


def matches(expected, printed):
    """Whether the printed lines are the expected ones, "…" matching any text."""
    wanted = [line for line in expected.splitlines() if line.strip()]
    got = [line for line in printed.splitlines() if line.strip()]
    if len(wanted) != len(got):
        return False
    return all(re.fullmatch(".*".join(re.escape(part) for part in w.split("\u2026")), g) for w, g in zip(wanted, got))


def methods_section(text):
    section = text.split("### Methods", 1)[1].split("\n### ", 1)[0]
    open_part, rest = section.split("With the PIN or a ticket:", 1)
    table = rest.split("\n\n", 2)[1]
    return re.findall(r'"([a-zA-Z0-9.]+)"', open_part), re.findall(r'"([a-zA-Z0-9.]+)"', table)


def seed_device(table):
    os.makedirs(table, exist_ok=True)
    with open(os.path.join(table, "devices.json"), "w", encoding="utf-8") as out:
        out.write('{"devices": {"%s": [{"udid": "%s", "name": "iPhone 15", "state": "Shutdown", '
                  '"isAvailable": true}]}}' % (RUNTIME, PHONE))


def check_methods(page, port, checks):
    open_methods, credential_methods = methods_section(page)
    with open(METHOD_NAMES, encoding="utf-8") as f:
        known = set(re.findall(r'"([a-zA-Z]+(?:\.[a-zA-Z0-9]+)+|ping)"', f.read()))
    listed = set(open_methods) | set(credential_methods)
    checks.expect(len(known) == 56 and listed == known and len(open_methods) + len(credential_methods) == 56,
                  "the page lists each of the 56 methods once", sorted(known ^ listed))
    sock = agent_client.connect(port)
    try:
        answered_open = []
        for index, method in enumerate(sorted(listed)):
            reply = agent_client.call(sock, method, f"m{index}")
            refused = "error" in reply and reply["error"]["message"].startswith(CREDENTIAL_TEXT)
            if not refused:
                answered_open.append(method)
        checks.expect(sorted(answered_open) == sorted(open_methods),
                      "the methods the page calls open are those the host answers without a credential",
                      sorted(set(answered_open) ^ set(open_methods)))
    finally:
        sock.close()


def booted_on_input_port(port):
    """The booted simulators the input port reports now."""
    with agent_client.connect(port) as sock:
        sock.sendall(agent_client.frame(b'{"type":"inputInfo"}'))
        (length,) = struct.unpack(">I", agent_client.read_exactly(sock, 4))
        return json.loads(agent_client.read_exactly(sock, length)).get("inputDeviceUDIDs", [])


def run_example(name, code, expected, env, folder, checks):
    script = os.path.join(folder, name + ".py")
    with open(script, "w", encoding="utf-8") as out:
        out.write(code)
    result = subprocess.run([sys.executable, script], env=env, cwd=folder, capture_output=True, text=True,
                            timeout=300)
    checks.expect(result.returncode == 0, f"the {name} example runs", result.stderr[-2000:])
    checks.expect(matches(expected, result.stdout), f"the {name} example prints what the page shows",
                  result.stdout)
    return result


def main():
    require_tools(("Xvfb",))
    build = os.path.abspath(sys.argv[1])
    with open(PAGE, encoding="utf-8") as f:
        page = f.read()
    checks = Checks()
    examples, outputs = blocks(page, "python example"), blocks(page, "text output")
    checks.expect(sorted(examples) == sorted(EXAMPLES) and all(len(examples[n]) == 1 for n in examples)
                  and sorted(outputs) == sorted(EXAMPLES) and all(len(outputs[n]) == 1 for n in outputs),
                  "the page has one example and one output for each port", (sorted(examples), sorted(outputs)))

    root = tempfile.mkdtemp(prefix="velto-doc-e2e-")
    table = os.path.join(root, "simulators")
    seed_device(table)
    desktop, host = None, None
    try:
        desktop, display = start_xvfb("1280x720x24")
        environment = sim_standin.standin_environment(build, table, {"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        booted = subprocess.run([os.path.join(sim_standin.standin_folder(build), "xcrun"), "simctl", "boot", PHONE],
                                env=environment, capture_output=True, text=True, timeout=60)
        if not checks.expect(booted.returncode == 0, "the stand-in boots a simulator", booted.stderr):
            return
        environment["DISPLAY"] = display
        host = Host(build, os.path.join(root, "home"), extra_env=environment)
        os.makedirs(host.home)
        _, pin, _ = host.start_and_wait(checks)
        ssh, agent, media, _, input_port = host.ports

        check_methods(page, agent, checks)
        checks.expect(wait_until(lambda: PHONE in booted_on_input_port(input_port)),
                      "the input port lists the booted simulator (the host's first device listing is done)")

        # Only what a reader sets: the examples get no path into the tree.
        reader_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "LANG": "C.UTF-8",
                      "VELTO_HOST": "127.0.0.1", "VELTO_PIN": pin, "VELTO_AGENT_PORT": str(agent),
                      "VELTO_MEDIA_PORT": str(media), "VELTO_INPUT_PORT": str(input_port)}
        for name in EXAMPLES:
            if name not in examples or name not in outputs:
                continue
            folder = os.path.join(root, name)
            os.makedirs(folder)
            run_example(name, examples[name][0], outputs[name][0], reader_env, folder, checks)
            if name == "agent":
                # The host's log is written behind the reply.
                host.wait_for_log("hello from the agent example")
                lines = [line for line in host.log().splitlines() if "hello from the agent example" in line]
                checks.expect(len(lines) == 1 and "[example] INFO hello from the agent example" in lines[0],
                              "only the request with the PIN wrote its line into the host's log", lines)
            if name == "media":
                try:
                    with open(os.path.join(folder, "frame.jpg"), "rb") as f:
                        picture = f.read()
                except OSError:
                    picture = b""
                checks.expect(picture[:2] == b"\xff\xd8" and picture[-2:] == b"\xff\xd9",
                              "frame.jpg holds one whole JPEG picture", len(picture))
    finally:
        if host:
            host.stop()
        sim_standin.shutdown_all(build, table)
        if desktop:
            desktop.terminate()
            desktop.wait(timeout=30)
        if checks.failures and host:
            host.print_log_tail(6000)
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
