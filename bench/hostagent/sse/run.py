"""Streamed model answers: deltas per second of one host provider round into
a job, against a python3 reference consumer of the same stream, in the same
run. The stand-in model service (tests/e2e/lib/model_standin.py) sends
200,000 chat completions deltas; the host's round (sse_round_bench, a Release
build) reads them through its HTTP client, line splitter and chunk parser
into a job's events; the reference reads them with http.client, the same
line rules (LF, CR, CRLF, UTF-8 per line, "data:", "[DONE]") and json.loads.
`curl -sN` to /dev/null is printed as the transport ceiling. Medians of 3
runs; goal: the host at least 2x the reference. Then the host's peak memory
while an endless stream runs into the round's 16 MiB bound.

Run:

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF \\
          -DVELTO_TESTS=OFF -DVELTO_BENCH=ON
    cmake --build build/bench --target sse_round_bench
    /usr/bin/python3 bench/hostagent/sse/run.py build/bench [--deltas 200000] [--runs 3]

Not part of CTest.
"""

import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))


class StandIn:
    def __init__(self):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SOURCE, "tests", "e2e", "lib", "model_standin.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.process.stdout.readline())["port"]

    def command(self, **fields):
        self.process.stdin.write(json.dumps(fields) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def stream_body(deltas):
    lines = []
    for index in range(deltas):
        chunk = {"choices": [{"index": 0, "delta": {"content": f"token {index} "}}]}
        lines.append("data: " + json.dumps(chunk) + "\n\n")
    lines.append("data: [DONE]\n\n")
    return "".join(lines)


def reference_round(port):
    """The python3 consumer: the host's line rules, json.loads per chunk."""
    start = time.perf_counter()
    connection = http.client.HTTPConnection("127.0.0.1", port)
    connection.request("POST", "/v1/chat/completions", body=b"{}",
                       headers={"Content-Type": "application/json", "Authorization": "Bearer bench-key"})
    response = connection.getresponse()
    events, text, pending, done = [], [], b"", False
    while not done:
        piece = response.read1(65536)
        if not piece:
            break
        lines = (pending + piece).splitlines(keepends=True)
        pending = lines.pop() if lines and not lines[-1].endswith((b"\n", b"\r")) else b""
        for raw in lines:
            line = raw.rstrip(b"\r\n").decode("utf-8", "replace")
            if not line.startswith("data:"):
                continue
            payload = line[5:].strip(" \t")
            if payload == "[DONE]":
                done = True
                break
            try:
                value = json.loads(payload)
            except ValueError:
                continue
            content = value.get("choices", [{}])[0].get("delta", {}).get("content")
            if isinstance(content, str) and content:
                text.append(content)
                events.append(content)
    connection.close()
    return len(events), time.perf_counter() - start


def host_round(binary, port, mode="round"):
    output = subprocess.run([binary, f"http://127.0.0.1:{port}/v1", mode], capture_output=True, text=True,
                            check=mode == "round").stdout
    return json.loads(output)


def curl_round(port):
    start = time.perf_counter()
    subprocess.run(["curl", "-sN", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json",
                    "-d", "{}", f"http://127.0.0.1:{port}/v1/chat/completions"], check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--deltas", type=int, default=200000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    binary = os.path.join(os.path.abspath(args.build), "bench", "sse_round_bench")
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} is missing: build the sse_round_bench target first")
    reply = {"body": stream_body(args.deltas), "framing": "close"}
    standIn = StandIn()
    host, reference, ceiling = [], [], []
    try:
        for _ in range(args.runs):
            standIn.command(op="script", replies=[reply, reply, reply])
            result = host_round(binary, standIn.port)
            if result["deltas"] != args.deltas:
                sys.exit(f"the host's round showed {result['deltas']} deltas, not {args.deltas}")
            host.append(result["deltas"] / result["seconds"])
            count, seconds = reference_round(standIn.port)
            if count != args.deltas:
                sys.exit(f"the reference read {count} deltas, not {args.deltas}")
            reference.append(count / seconds)
            ceiling.append(args.deltas / curl_round(standIn.port))
        standIn.command(op="script", replies=[{"endless": "data: " + json.dumps(
            {"choices": [{"delta": {"content": "x" * 4000}}]}) + "\n\n"}])
        endless = host_round(binary, standIn.port, "endless")
    finally:
        standIn.stop()
    ours, theirs, top = statistics.median(host), statistics.median(reference), statistics.median(ceiling)
    print(f"deltas per second, median of {args.runs} ({args.deltas} deltas):")
    print(f"  host round into a job   {ours:12.0f}")
    print(f"  python3 reference       {theirs:12.0f}")
    print(f"  curl -sN (transport)    {top:12.0f}")
    print(f"  ratio host/reference    {ours / theirs:12.2f}   (goal >= 2.00) {'ok' if ours >= 2 * theirs else 'BELOW GOAL'}")
    print(f"endless stream: the round ended with {endless['error']!r}; host peak memory {endless['peakKiB'] / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
