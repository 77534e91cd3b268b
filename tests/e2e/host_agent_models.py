"""Coding-agent jobs of the real host, headless on 127.0.0.1, talking to the
stand-in model service over both streamed formats: an apiKey job whose
baseURL points at the stand-in and a codexOAuth job sent there by the
responses origin setting of the defaults file. Polls see each fragment while
the stream is still open; tool calls run and their results go back with
matching ids; a cancel mid-stream closes the stand-in's connection and ends
the job "Cancelled"; an endless stream fails the round at its bound; the log
never holds the key or the token."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from agent_client import PinnedClient as Client  # noqa: E402
from checks import Checks  # noqa: E402
from headless_host import Host  # noqa: E402

API_KEY = "sk-e2e-api-key-4711"
OAUTH_TOKEN = "oauth-e2e-token-0815"


class StandIn:
    """tests/e2e/lib/model_standin.py driven through its command lines."""

    def __init__(self):
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "lib", "model_standin.py")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.process.stdout.readline())["port"]
        self.origin = f"http://127.0.0.1:{self.port}"

    def command(self, **fields):
        self.process.stdin.write(json.dumps(fields) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def requests(self):
        return self.command(op="log")["requests"]

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def chunk(delta):
    return "data: " + json.dumps({"choices": [{"delta": delta}]}) + "\n\n"


def call(index, call_id, name, arguments):
    return {"index": index, "id": call_id, "function": {"name": name, "arguments": json.dumps(arguments)}}


def start(client, job_id, auth_kind, credential, **extra):
    params = {"jobId": job_id, "workspaceRelative": "app", "provider": "e2e", "model": "m",
              "authKind": auth_kind, "credential": credential, "systemPrompt": "be brief",
              "userPrompt": "do things", "maxIterations": 4}
    params.update(extra)
    return client.result("agent.hostStart", params)


def poll_until(client, job_id, holds, timeout=120):
    """Polls the job (the only way a client learns of its progress) until
    its events satisfy `holds`; answers the last poll."""
    deadline = time.monotonic() + timeout
    while True:
        result = client.result("agent.hostPoll", {"jobId": job_id, "afterIndex": 0})
        if holds(result) or time.monotonic() > deadline:
            return result
        time.sleep(0.01)


def kinds(result):
    return [event["kind"] for event in result["events"]]


def check_chat_completions_job(client, standIn, checks):
    tools = [call(0, "w1", "write_file", {"path": "notes.txt", "content": "hi"}),
             call(1, "r1", "run_terminal", {"command": "echo ran"}),
             call(2, "s1", "search_code", {"query": "hello"}),
             call(3, "g1", "github_whoami", {})]
    standIn.command(op="script", replies=[
        {"pieces": [chunk({"content": "Working"}), chunk({"tool_calls": tools}), "data: [DONE]\n\n"],
         "paced": True},
        {"body": chunk({"content": "All done."}) + "data: [DONE]\n\n", "framing": "close"}])
    start(client, "chat-1", "apiKey", API_KEY, baseURL=f" {standIn.origin}/v1/ \n")
    standIn.command(op="release", count=1)
    seen = poll_until(client, "chat-1", lambda r: "assistant_delta" in kinds(r))
    checks.expect(not seen["done"] and seen["events"][-1].get("text") == "Working",
                  "a poll shows the first fragment while the stream is still open", seen)
    standIn.command(op="release", count=2)
    result = poll_until(client, "chat-1", lambda r: r["done"])
    events = result["events"]
    pairs = [(e["kind"], e.get("toolCallId")) for e in events if e["kind"] in ("tool_start", "tool_result")]
    checks.expect(pairs == [("tool_start", "w1"), ("tool_result", "w1"), ("tool_start", "r1"),
                            ("tool_result", "r1"), ("tool_start", "s1"), ("tool_result", "s1"),
                            ("tool_start", "g1"), ("tool_result", "g1")],
                  "each asked tool runs as a start/result pair in the model's order", pairs)
    checks.expect(events[-1]["kind"] == "done" and events[-1].get("text") == "ok" and "error" not in result,
                  "the job ends done ok after the text-only second round", events[-3:])
    checks.expect(any(e["kind"] == "assistant_message" and e.get("text") == "All done." for e in events),
                  "the second round's text is the closing message")
    sent = [r for r in standIn.requests() if r["path"] == "/v1/chat/completions"]
    checks.expect(len(sent) == 2, "two rounds reach the trimmed base URL's chat/completions", [r["path"] for r in sent])
    if len(sent) == 2:
        headers = [name for name, _ in sent[0]["headers"] if name not in ("Host", "Content-Length")]
        checks.expect(headers == ["Content-Type", "Authorization"], "exactly Content-Type and Authorization", headers)
        messages = json.loads(sent[1]["body"])["messages"]
        tool_ids = [m["tool_call_id"] for m in messages if m["role"] == "tool"]
        assistant = [m for m in messages if m["role"] == "assistant"]
        checks.expect(tool_ids == ["w1", "r1", "s1", "g1"] and
                      [c["id"] for c in assistant[0]["tool_calls"]] == tool_ids,
                      "round 2 carries the tool messages with the calls' ids", tool_ids)
        ran = [m["content"] for m in messages if m.get("tool_call_id") == "r1"]
        checks.expect(ran and "ran" in ran[0], "the shell tool's output goes back to the model", ran)


def check_responses_job(client, standIn, checks):
    standIn.command(op="script", replies=[{"body": "event: response.output_text.delta\ndata: " + json.dumps(
        {"type": "response.output_text.delta", "delta": "Hi from codex"}) + "\n\ndata: [DONE]\n\n",
        "framing": "close"}])
    start(client, "codex-1", "codexOAuth", OAUTH_TOKEN, accountId=" acct-9 ")
    result = poll_until(client, "codex-1", lambda r: r["done"])
    checks.expect(result["events"][-1].get("text") == "ok" and
                  any(e.get("text") == "Hi from codex" and e["kind"] == "assistant_message" for e in result["events"]),
                  "a codexOAuth job answers through the responses origin setting", result)
    sent = standIn.requests()[-1]
    headers = dict(sent["headers"])
    checks.expect(sent["path"] == "/backend-api/codex/responses" and headers.get("ChatGPT-Account-Id") == "acct-9",
                  "the responses request goes to the codex path with the trimmed account id", sent["path"])


def check_cancel(client, standIn, checks):
    before = len(standIn.requests())
    standIn.command(op="script", replies=[{"pieces": [chunk({"content": "thinking"})], "stall": True}])
    start(client, "cancel-1", "apiKey", API_KEY, baseURL=standIn.origin + "/v1")
    poll_until(client, "cancel-1", lambda r: "assistant_delta" in kinds(r))
    checks.expect(client.result("agent.hostCancel", {"jobId": "cancel-1"})["ok"] is True, "hostCancel answers ok")
    checks.expect(standIn.command(op="wait_closed", index=before)["ok"],
                  "a cancel mid-stream closes the stand-in's connection")
    result = poll_until(client, "cancel-1", lambda r: r["done"])
    checks.expect(result.get("error") == "Cancelled", "the cancelled job ends Cancelled", result.get("error"))


def check_endless(client, standIn, checks):
    line = chunk({"content": "x" * 60000})
    standIn.command(op="script", replies=[{"endless": line}])
    start(client, "endless-1", "apiKey", API_KEY, baseURL=standIn.origin + "/v1")
    result = poll_until(client, "endless-1", lambda r: r["done"], timeout=300)
    checks.expect(result.get("error") == "The model's answer is longer than 16 MiB",
                  "an endless stream fails the round at its bound", result.get("error"))


def check_error_redacted(client, standIn, checks, host):
    standIn.command(op="script", replies=[{"status": 401, "body": "bad key ", "echo_authorization": True}])
    start(client, "denied-1", "apiKey", API_KEY, baseURL=standIn.origin + "/v1")
    result = poll_until(client, "denied-1", lambda r: r["done"])
    checks.expect(result.get("error") == f"API 401: bad key Bearer {API_KEY}",
                  "a 401 ends the job with the provider's body", result.get("error"))
    checks.expect(host.wait_for_log("API 401: bad key Bearer <redacted>"),
                  "the log shows the failure with the key redacted")
    log = host.log()
    checks.expect(API_KEY not in log and OAUTH_TOKEN not in log, "the log holds neither key nor token")


def main():
    build_dir = sys.argv[1]
    if not os.access(os.path.join(build_dir, "app", "VeltoMacAmbervale"), os.X_OK):
        print("FAIL: the host was not built")
        sys.exit(1)
    home = tempfile.mkdtemp(prefix="velto-agent-models-e2e-")
    standIn = StandIn()
    config = os.path.join(home, ".config", "VeltoMacAmbervale")
    os.makedirs(config)
    with open(os.path.join(config, "defaults.json"), "w", encoding="utf-8") as f:
        json.dump({"velto.hostAgent.responsesOrigin": standIn.origin}, f)
    os.makedirs(os.path.join(home, "Projects", "app"))
    host = Host(build_dir, home)
    checks = Checks()
    try:
        banner = host.start_and_wait(checks)
        _, pin, _ = banner
        client = Client(host.ports[1], pin)
        check_chat_completions_job(client, standIn, checks)
        check_responses_job(client, standIn, checks)
        check_cancel(client, standIn, checks)
        check_endless(client, standIn, checks)
        check_error_redacted(client, standIn, checks, host)
        if checks.failures:
            host.print_log_tail()
    finally:
        host.stop()
        standIn.stop()
        shutil.rmtree(home, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
