"""Coding-agent jobs over the agent port of the real host, headless, in a
temporary home on 127.0.0.1: the start refusals, a job polled by its
numbered events to its end, polls of unknown jobs and of index ranges,
cancel of an ended and of an unknown job, and a log that names the jobs but
holds none of the secrets the client sent."""

import os
import shutil
import signal
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from agent_client import PinnedClient as Client  # noqa: E402
from checks import Checks, wait_until  # noqa: E402
from headless_host import Host, free_ports  # noqa: E402

CREDENTIAL = "sk-e2e-credential-5d1f0c"
GITHUB_TOKEN = "ghp_e2eToken8b2a71"


def start_params(job_id, relative, model_port):
    # A base URL on a loopback port nobody listens on: wherever a model round
    # runs, it fails at once and never leaves this machine.
    return {"jobId": job_id, "workspaceRelative": relative, "provider": "e2e", "model": "m",
            "authKind": "apiKey", "credential": CREDENTIAL, "baseURL": f"http://127.0.0.1:{model_port}/v1",
            "systemPrompt": "", "userPrompt": "list the files", "maxIterations": 2, "githubToken": GITHUB_TOKEN}


def error_of(reply):
    return reply.get("error", {}).get("message")


def check_refusals(client, checks, model_port):
    checks.expect(error_of(client.ask("agent.hostStart")) == "agent.hostStart requires params",
                  "a start without params is refused")
    missing = start_params("J0", "app", model_port)
    del missing["userPrompt"]
    reply = client.ask("agent.hostStart", missing)
    checks.expect("error" in reply and CREDENTIAL not in error_of(reply),
                  "a start whose params lack a required key is refused", reply)
    for relative in ("../..", "missing", "app/readme.txt"):
        reply = client.ask("agent.hostStart", start_params("J0", relative, model_port))
        checks.expect(error_of(reply) == "Workspace not found under Projects: " + relative,
                      f"a start in {relative!r} is refused", reply)
    checks.expect(error_of(client.ask("agent.hostPoll", {})) == "agent.hostPoll requires params.jobId",
                  "a poll without a job id is refused")
    checks.expect(error_of(client.ask("agent.hostCancel", {"jobId": ""})) == "agent.hostCancel requires params.jobId",
                  "a cancel with an empty job id is refused")
    unknown = client.result("agent.hostPoll", {"jobId": "J0", "afterIndex": 5})
    checks.expect(unknown == {"jobId": "J0", "events": [], "done": True, "error": "Unknown host agent job",
                              "nextIndex": 5}, "a refused start made no job: its id polls as unknown", unknown)


def follow(client, job_id):
    """Every event of the job, polled as a client does (from the last nextIndex), until the done event."""
    events, after = [], 0

    def ended():
        nonlocal after
        result = client.result("agent.hostPoll", {"jobId": job_id, "afterIndex": after})
        events.extend(result["events"])
        after = result["nextIndex"]
        return result if result["done"] and events and events[-1]["kind"] == "done" else None

    return wait_until(ended), events


def check_job(client, checks, model_port):
    started = client.result("agent.hostStart", start_params("J1", "/app/", model_port))
    checks.expect(started == {"jobId": "J1", "ok": True}, "a start answers its job id", started)
    last, events = follow(client, "J1")
    if not checks.expect(last is not None, "the job is polled to its end"):
        return
    checks.expect([e["index"] for e in events] == list(range(len(events))),
                  "polling from each nextIndex delivers every index once, without a gap")
    checks.expect(events[0] == {"index": 0, "kind": "status", "text": "Running on Mac Ambervale…"},
                  "event 0 is the start's status", events[0])
    checks.expect(events[1] == {"index": 1, "kind": "status", "text": "Thinking on Mac…"},
                  "event 1 is the first round's status", events[1])
    error = last.get("error")
    checks.expect(bool(error) and events[-2] == {"index": len(events) - 2, "kind": "error", "text": error,
                                                 "isError": True}
                  and events[-1] == {"index": len(events) - 1, "kind": "done", "text": error},
                  "a round that cannot reach its model ends the job with an error and a done event", events[-2:])
    checks.expect(CREDENTIAL not in error and GITHUB_TOKEN not in error, "the failure quotes no secret", error)

    whole = client.result("agent.hostPoll", {"jobId": "J1", "afterIndex": -3})
    checks.expect(whole["events"] == events and whole["nextIndex"] == len(events),
                  "a negative afterIndex polls the whole history")
    beyond = client.result("agent.hostPoll", {"jobId": "J1", "afterIndex": str(len(events) + 7)})
    checks.expect(beyond["events"] == [] and beyond["nextIndex"] == len(events),
                  "an afterIndex past the end, as decimal text, polls nothing and points at the next event", beyond)

    cancelled = client.result("agent.hostCancel", {"jobId": "J1"})
    checks.expect(cancelled == {"ok": True, "jobId": "J1"}, "cancel of the ended job answers ok", cancelled)
    after = client.result("agent.hostPoll", {"jobId": "J1", "afterIndex": len(events)})
    n = len(events)
    checks.expect(after["events"] == [{"index": n, "kind": "status", "text": "Cancelled"},
                                      {"index": n + 1, "kind": "error", "text": "Cancelled", "isError": True},
                                      {"index": n + 2, "kind": "done", "text": "Cancelled"}]
                  and after["error"] == "Cancelled" and after["done"] is True,
                  "cancel appends its status, error and done events and replaces the error", after)
    unknown = client.result("agent.hostCancel", {"jobId": "nope"})
    checks.expect(unknown == {"ok": False, "jobId": "nope"}, "cancel of an unknown job answers false", unknown)


def check_log(host, checks):
    log = host.log()
    checks.expect("hostAgent start id=J1 provider=e2e model=m ws=app" in log, "the log names the started job")
    checks.expect("hostAgent cancel id=J1" in log, "the log names the cancelled job")
    leaked = [name for name, text in (("log", log), ("stderr", host.stderr()), ("stdout", "\n".join(host.output.lines)))
              if CREDENTIAL in text or GITHUB_TOKEN in text]
    checks.expect(not leaked, "neither the credential nor the GitHub token reaches the log or the output", leaked)


def main():
    build_dir = sys.argv[1]
    if not os.access(os.path.join(build_dir, "app", "VeltoMacAmbervale"), os.X_OK):
        print("FAIL: the host was not built")
        sys.exit(1)
    home = tempfile.mkdtemp(prefix="velto-host-agent-e2e-")
    app = os.path.join(home, "Projects", "app")
    os.makedirs(app)
    with open(os.path.join(app, "readme.txt"), "w", encoding="utf-8") as f:
        f.write("hello\n")
    *ports, model_port = free_ports(6)
    host = Host(build_dir, home, ports)
    checks = Checks()
    try:
        banner = host.start_and_wait(checks)
        pid, pin, _ = banner
        client = Client(host.ports[1], pin)
        check_refusals(client, checks, model_port)
        check_job(client, checks, model_port)
        os.kill(pid, signal.SIGTERM)
        status = host.process.wait(timeout=120)
        checks.expect(status == 0, "SIGTERM ends the host with status 0",
                      {"status": status, "stderr": host.stderr()[-800:]})
        check_log(host, checks)
        if checks.failures:
            host.print_log_tail()
    finally:
        if host.process and host.process.poll() is None:
            host.process.kill()
            host.process.wait()
        host.close_output()
        shutil.rmtree(home, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
