"""The host tool stores over the agent port of the real host, headless, in a
temporary home on 127.0.0.1: automations, scripts and skill packs are saved,
listed and deleted; what lands on disk is exactly `jq -S .` of itself; an MCP
server's and a script's document cut short is set aside and logged while
the lists and the host keep working; 6,000
leftover "build-<n>" documents are purged in two bounded batches; and the
ephemeral cap holds a namespace at 200 scripts over RPC."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from agent_client import PinnedClient as Client  # noqa: E402
from checks import Checks, skip  # noqa: E402
from headless_host import Host  # noqa: E402

STAMP = "2020-01-01T00:00:00Z"


def stored_as_jq_sorts_it(path):
    """The document equals `jq -S .` of itself (jq ends its output with a line feed)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    sorted_text = subprocess.run(["jq", "-S", "."], input=text, capture_output=True, text=True, check=True).stdout
    return text + "\n" == sorted_text


def check_store(client, checks, folder, kind, key, record):
    saved = client.result(f"{kind}.save", {key: record})
    checks.expect(saved["updatedAt"] != STAMP and saved["updatedAt"].endswith("Z"),
                  f"{kind}.save stamps its own whole-second date ({saved['updatedAt']})")
    listed = client.result(f"{kind}.list")
    checks.expect(listed == [saved], f"{kind}.list answers the saved record as saved")
    document = os.path.join(folder, record["id"] + ".json")
    checks.expect(stored_as_jq_sorts_it(document), f"the {kind} document equals jq -S . of itself")
    with open(document, encoding="utf-8") as f:
        checks.expect(json.load(f) == saved, f"the {kind} document holds the saved record")
    checks.expect(client.result(f"{kind}.delete", {"id": record["id"]}) is True, f"{kind}.delete answers true")
    checks.expect(client.result(f"{kind}.list") == [] and not os.path.exists(document),
                  f"{kind}.delete removes the document")
    return saved


def script(identifier, name, ephemeral=None):
    record = {"id": identifier, "name": name, "purpose": "", "path": "bin/tool.sh", "arguments": ["-v"],
              "agentEnabled": False, "updatedAt": STAMP}
    if ephemeral is not None:
        record["ephemeral"] = ephemeral
    return record


def check_stores(client, checks, data, home):
    check_store(client, checks, os.path.join(data, "Automations"), "automations", "automation",
                {"id": "morning", "name": "Morning", "updatedAt": STAMP,
                 "steps": [{"kind": "wait", "id": "w1", "milliseconds": 250},
                           {"kind": "launchApp", "id": "l1", "bundleID": "org.example.editor"}]})
    check_store(client, checks, os.path.join(data, "Scripts"), "scripts", "script", script("deploy", "Deploy"))
    pack = os.path.join(home, "skills", "review")
    os.makedirs(pack)
    with open(os.path.join(pack, "SKILL.md"), "w", encoding="utf-8") as f:
        f.write("# Review\n\nRead the diff first.\n")
    skill = {"id": "review", "name": "Review", "path": "~/skills/review", "summary": "", "agentEnabled": True,
             "updatedAt": STAMP}
    saved = client.result("skills.save", {"skill": skill})
    checks.expect(saved["path"] == pack and saved["summary"] == "Read the diff first.",
                  f"skills.save expands ~ and takes the summary from SKILL.md ({saved})")
    content = client.result("skills.content", {"name": "REVIEW"})
    checks.expect(content == {"id": "review", "name": "Review", "content": "# Review\n\nRead the diff first.\n",
                              "truncated": False}, "skills.content serves SKILL.md")
    client.result("skills.delete", {"id": "review"})
    check_store(client, checks, os.path.join(data, "Skills"), "skills", "skill", skill)
    reply = client.ask("scripts.save", {"script": script("../escape", "Escape")})
    checks.expect(reply.get("error", {}).get("message") == "Invalid id: use 1 to 128 letters, digits, '-' or '_'"
                  and not os.path.exists(os.path.join(data, "escape.json")),
                  "a script id that names a path is refused and nothing is written")


def check_corrupt_documents(client, checks, data, host):
    """A document cut short behind the host's back is logged, kept as
    "<id>.json.corrupt-<time>" and left out of the list while the good one
    beside it stays listed; a later save of its id writes a fresh document
    and leaves the kept copy as it was."""
    server = {"id": "files", "name": "Files", "command": "npx", "args": ["-y", "server"], "envKeys": [],
              "enabled": True, "trustLevel": "trusted", "updatedAt": STAMP}
    for kind, folder_name, key, record in (("mcp", "MCP", "server", server),
                                           ("scripts", "Scripts", "script", script("tidy", "Tidy"))):
        folder = os.path.join(data, folder_name)
        good = client.result(f"{kind}.save", {key: record})
        broken = dict(record, id="broken")
        client.result(f"{kind}.save", {key: broken})
        path = os.path.join(folder, "broken.json")
        with open(path, "rb") as f:
            text = f.read()
        with open(path, "wb") as f:
            f.write(text[:len(text) // 2])

        def kept_copies():
            return [name for name in os.listdir(folder) if name.startswith("broken.json.corrupt-")]

        # Changes behind the host's back show once its list's 1-second window has passed.
        deadline = time.monotonic() + 60
        listed = client.result(f"{kind}.list")
        while not kept_copies() and time.monotonic() < deadline:
            listed = client.result(f"{kind}.list")
        kept = kept_copies()
        checks.expect(listed == [good], f"{kind}.list leaves the cut document out and still lists the good one",
                      listed)
        checks.expect(len(kept) == 1 and not os.path.exists(path), f"the cut {kind} document is set aside", kept)
        if kept:
            with open(os.path.join(folder, kept[0]), "rb") as f:
                checks.expect(f.read() == text[:len(text) // 2], f"the kept {kind} copy holds the cut text")
        line = f"{path} does not decode ("
        checks.expect(host.wait_for_log(line) and host.log().count(line) == 1,
                      f"the cut {kind} document is logged once with its path")
        client.result(f"{kind}.save", {key: broken})
        with open(path, encoding="utf-8") as f:
            checks.expect(json.load(f)["id"] == "broken", f"a later {kind}.save of the id writes a fresh document")
        checks.expect(kept_copies() == kept, f"the {kind} save leaves the kept copy alone")
        listed = sorted(item["id"] for item in client.result(f"{kind}.list"))
        checks.expect(listed == sorted(["broken", record["id"]]), f"{kind}.list lists both again", listed)
        for identifier in ("broken", record["id"]):
            client.result(f"{kind}.delete", {"id": identifier})


def check_purge(client, checks, data):
    folder = os.path.join(data, "Scripts")
    for n in range(6000):
        record = script(f"b{n}", f"build-{n}")
        record["updatedAt"] = f"2024-01-01T{n // 3600:02d}:{n // 60 % 60:02d}:{n % 60:02d}Z"
        with open(os.path.join(folder, f"b{n}.json"), "w", encoding="utf-8") as f:
            json.dump(record, f)
    # Files written behind the host's back show once its list's 1-second
    # window has passed: wait for the dry run to see them all.
    deadline = time.monotonic() + 60
    preview = {"matched": 0}
    while preview["matched"] != 6000 and time.monotonic() < deadline:
        preview = client.result("scripts.purge", {"namePrefix": "build", "dryRun": True, "maxDeletes": 0})
    checks.expect(preview["matched"] == 6000 and preview["deleted"] == 0,
                  f"a dry run sees the 6000 documents and deletes nothing ({preview['matched']})")
    first = client.result("scripts.purge", {"namePrefix": "build"})
    checks.expect(first["matched"] == 6000 and first["deleted"] == 5000 and first["truncated"] is True,
                  f"the first purge deletes the oldest 5000 of 6000 ({first['matched']}, {first['deleted']})")
    checks.expect(first["deletedIds"][:2] == ["b0", "b1"] and len(first["deletedIds"]) == 5000
                  and first["candidates"][0] == {"id": "b0", "name": "build-0", "purpose": "",
                                                 "updatedAt": "2024-01-01T00:00:00Z"},
                  "deletedIds and candidates come oldest first with ISO dates")
    second = client.result("scripts.purge", {"namePrefix": "build"})
    checks.expect(second["deleted"] == 1000 and second["truncated"] is False,
                  f"the second purge deletes the remaining 1000 ({second['deleted']})")
    checks.expect(client.result("scripts.list") == [], "nothing of the build namespace is left")


def check_ephemeral_cap(client, checks):
    for n in range(201):
        client.result("scripts.save", {"script": script(f"ci{n}", f"ci-{n}", ephemeral=True)})
    kept = client.result("scripts.list", {"namePrefix": "ci-"})
    checks.expect(len(kept) == 200, f"201 ephemeral saves of the ci namespace keep 200 ({len(kept)})")


def main():
    if shutil.which("jq") is None:
        skip("jq is not installed")
    build_dir = sys.argv[1]
    if not os.access(os.path.join(build_dir, "app", "VeltoMacAmbervale"), os.X_OK):
        print("FAIL: the host was not built")
        sys.exit(1)
    home = tempfile.mkdtemp(prefix="velto-tool-stores-e2e-")
    host = Host(build_dir, home)
    checks = Checks()
    try:
        banner = host.start_and_wait(checks)
        pid, pin, _ = banner
        data = os.path.join(home, ".local", "share", "VeltoMacAmbervale")
        client = Client(host.ports[1], pin)
        check_stores(client, checks, data, home)
        check_corrupt_documents(client, checks, data, host)
        check_purge(client, checks, data)
        check_ephemeral_cap(client, checks)
        os.kill(pid, signal.SIGTERM)
        status = host.process.wait(timeout=120)
        checks.expect(status == 0, "SIGTERM ends the host with status 0",
                      {"status": status, "stderr": host.stderr()[-800:]})
    finally:
        if host.process and host.process.poll() is None:
            host.process.kill()
            host.process.wait()
        host.close_output()
        shutil.rmtree(home, ignore_errors=True)
    if checks.failures:
        print(f"{len(checks.failures)} check(s) failed")
        sys.exit(1)


if __name__ == "__main__":
    main()
