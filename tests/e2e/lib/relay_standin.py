"""A cloud relay for the tests, written from the relay frame table alone
(a 4-byte big-endian length counting the 6 bytes after it plus the payload,
a type byte, a channel byte, a 4-byte big-endian stream id, the payload),
with /usr/bin/python3 and python3-websockets. It shares no code with the
host's relay.

It takes two kinds of WebSocket, by path:
  /tunnel...  the host's tunnel. Every frame is recorded; hello (4) is
              answered with helloAck (5) unless withheld; tests script
              frames, closes and drops; pings are counted and can go
              unanswered.
  /client...  a client bridge's socket (join mode). It becomes a new stream of
              the latest tunnel: an open frame (1) on the channel named by the
              "channel" query value, then raw bytes both ways as data frames
              (2), and a close frame (3) when either side ends.

Serves ws, or wss with a certificate made by `make_tls` (openssl CLI).
Runs its own event loop on a thread; every public method is thread-safe.
Run as a program it serves until standard input closes and prints its port."""

import asyncio
import os
import ssl
import struct
import subprocess
import sys
import threading
import urllib.parse

import websockets
import websockets.legacy.server

OPEN, DATA, CLOSE, HELLO, HELLO_ACK, ERROR = 1, 2, 3, 4, 5, 6
CHANNELS = {"ssh": 1, "agent": 2, "media": 3}
# Relay to host: one client message becomes one data frame; the host takes
# messages of up to 1 MiB.
MAX_MESSAGE = 16 * 1024 * 1024
WAIT_SECONDS = 120


def frame(kind, channel, stream_id, payload=b""):
    return struct.pack(">IBBI", len(payload) + 6, kind, channel, stream_id) + payload


def parse(message):
    """(type, channel, stream id, payload) of one message; None under 10 bytes."""
    if isinstance(message, str):
        message = message.encode("utf-8")
    if len(message) < 10:
        return None
    _, kind, channel, stream_id = struct.unpack(">IBBI", message[:10])
    return kind, channel, stream_id, message[10:]


def make_tls(folder, host_name="localhost"):
    """A CA and a server certificate for host_name, signed by it, made by the
    openssl command line. Returns (ca file, certificate file, key file)."""
    os.makedirs(folder, exist_ok=True)
    paths = {name: os.path.join(folder, name) for name in
             ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem", "ext.cnf")}

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Relay Test CA",
            "-keyout", paths["ca.key"], "-out", paths["ca.pem"])
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={host_name}",
            "-keyout", paths["server.key"], "-out", paths["server.csr"])
    with open(paths["ext.cnf"], "w") as f:
        f.write(f"subjectAltName=DNS:{host_name}\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", paths["server.csr"], "-CA", paths["ca.pem"], "-CAkey", paths["ca.key"],
            "-CAcreateserial", "-days", "2", "-extfile", paths["ext.cnf"], "-out", paths["server.pem"])
    return paths["ca.pem"], paths["server.pem"], paths["server.key"]


class _Protocol(websockets.legacy.server.WebSocketServerProtocol):
    """Counts the pings it receives and answers them unless told not to."""

    relay = None

    async def pong(self, data=b""):
        relay = self.relay
        if relay is not None and self.state is websockets.protocol.State.OPEN:
            with relay._cond:
                relay._pings += 1
                relay._cond.notify_all()
            if relay._withhold_pongs:
                return
        await super().pong(data)


class RelayStandIn:
    def __init__(self, certificate=None, key=None, record_payloads=True):
        """wss when a certificate and key are given; record_payloads keeps
        the bytes of data frames (off for large transfers)."""
        self.secure = certificate is not None
        self.record_payloads = record_payloads
        self._cond = threading.Condition()
        self._frames = []
        self._stream_bytes = {}
        self._stream_totals = {}
        self._client_sent = {}
        self._closed_streams = set()
        self._targets = []
        self._joins = []
        self._pings = 0
        self._tunnels = 0
        self._withhold_ack = False
        self._withhold_pongs = False
        self._tunnel = None
        self._clients = {}
        self._next_stream = 1
        self._ssl = None
        if self.secure:
            self._ssl = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._ssl.load_cert_chain(certificate, key)
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._stopped = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(WAIT_SECONDS)

    # --- addresses ---------------------------------------------------------

    def base(self, host="127.0.0.1"):
        return f"{'wss' if self.secure else 'ws'}://{host}:{self.port}"

    def tunnel_url(self, host="127.0.0.1"):
        return self.base(host) + "/tunnel?device=d1&access_token=secret-token"

    def client_base(self, host="127.0.0.1"):
        return self.base(host) + "/client"

    # --- settings and scripts ----------------------------------------------

    def withhold_hello_ack(self, withhold=True):
        with self._cond:
            self._withhold_ack = withhold

    def withhold_pongs(self, withhold=True):
        with self._cond:
            self._withhold_pongs = withhold

    def send_frame(self, kind, channel, stream_id, payload=b""):
        self.send_raw(frame(kind, channel, stream_id, payload))

    def send_raw(self, message):
        self._call(self._send_tunnel(message))

    def close_tunnel(self, code, reason=""):
        self._call(self._close_tunnel(code, reason))

    def drop_tunnel(self):
        """Ends the TCP connection without a WebSocket close."""
        def drop():
            if self._tunnel is not None:
                self._tunnel.transport.abort()
        self._loop.call_soon_threadsafe(drop)

    def stop(self):
        if self._stopped is not None:
            self._loop.call_soon_threadsafe(self._stopped.set_result, None)
        self._thread.join(WAIT_SECONDS)

    # --- what was seen -----------------------------------------------------

    def frames(self):
        with self._cond:
            return list(self._frames)

    def pings(self):
        with self._cond:
            return self._pings

    def tunnels(self):
        with self._cond:
            return self._tunnels

    def targets(self):
        with self._cond:
            return list(self._targets)

    def joins(self):
        """(channel, stream id) of every client socket joined to a tunnel."""
        with self._cond:
            return list(self._joins)

    def stream_bytes(self, stream_id):
        with self._cond:
            return bytes(self._stream_bytes.get(stream_id, b""))

    def stream_total(self, stream_id):
        """Payload bytes the host sent on a stream."""
        with self._cond:
            return self._stream_totals.get(stream_id, 0)

    def client_sent(self, stream_id):
        """Bytes handed to a joined client's WebSocket (and accepted by it)."""
        with self._cond:
            return self._client_sent.get(stream_id, 0)

    def wait(self, predicate, seconds=WAIT_SECONDS):
        """Waits until predicate(self) holds; answers whether it did."""
        with self._cond:
            return self._cond.wait_for(lambda: predicate(self), seconds)

    def wait_frames(self, predicate, seconds=WAIT_SECONDS):
        with self._cond:
            return self._cond.wait_for(lambda: predicate(self._frames), seconds)

    # --- the loop ----------------------------------------------------------

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._serve())

    async def _serve(self):
        self._stopped = self._loop.create_future()
        protocol = type("BoundProtocol", (_Protocol,), {"relay": self})
        async with websockets.serve(self._handle, "127.0.0.1", 0, ssl=self._ssl, create_protocol=protocol,
                                    ping_interval=None, max_size=MAX_MESSAGE, max_queue=4,
                                    compression=None) as server:
            self.port = server.sockets[0].getsockname()[1]
            self._ready.set()
            await self._stopped

    def _call(self, coroutine):
        asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(WAIT_SECONDS)

    async def _send_tunnel(self, message):
        if self._tunnel is not None:
            await self._tunnel.send(message)

    async def _close_tunnel(self, code, reason):
        if self._tunnel is not None:
            await self._tunnel.close(code, reason)

    async def _handle(self, socket, path):
        with self._cond:
            self._targets.append(path)
            self._cond.notify_all()
        if path.startswith("/tunnel"):
            await self._serve_tunnel(socket)
        elif path.startswith("/client"):
            await self._serve_client(socket, path)
        else:
            await socket.close(4404, "unknown path")

    async def _serve_tunnel(self, socket):
        with self._cond:
            self._tunnels += 1
            self._cond.notify_all()
        self._tunnel = socket
        try:
            async for message in socket:
                parsed = parse(message)
                if parsed is None:
                    continue
                kind, channel, stream_id, payload = parsed
                self._record(kind, channel, stream_id, payload)
                if kind == HELLO and not self._withhold_ack:
                    await socket.send(frame(HELLO_ACK, 0, 0))
                elif kind == DATA and stream_id in self._clients:
                    await self._to_client(stream_id, payload)
                elif kind == CLOSE and stream_id in self._clients:
                    # Not awaited: the closing handshake must not hold up other streams.
                    asyncio.ensure_future(self._clients.pop(stream_id).close(1000))
        except websockets.ConnectionClosed:
            pass
        finally:
            if self._tunnel is socket:
                self._tunnel = None

    async def _to_client(self, stream_id, payload):
        try:
            await self._clients[stream_id].send(payload)
        except websockets.ConnectionClosed:
            return
        with self._cond:
            self._client_sent[stream_id] = self._client_sent.get(stream_id, 0) + len(payload)
            self._cond.notify_all()

    def _record(self, kind, channel, stream_id, payload):
        with self._cond:
            kept = payload if self.record_payloads or kind != DATA else b""
            self._frames.append((kind, channel, stream_id, kept))
            if kind == DATA:
                self._stream_totals[stream_id] = self._stream_totals.get(stream_id, 0) + len(payload)
                if self.record_payloads:
                    self._stream_bytes.setdefault(stream_id, bytearray()).extend(payload)
            if kind == CLOSE:
                self._closed_streams.add(stream_id)
            self._cond.notify_all()

    async def _serve_client(self, socket, path):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        channel = CHANNELS.get((query.get("channel") or [""])[0])
        tunnel = self._tunnel
        if channel is None or tunnel is None:
            await socket.close(4400, "no tunnel or channel")
            return
        stream_id = self._next_stream
        self._next_stream += 1
        self._clients[stream_id] = socket
        with self._cond:
            self._joins.append((channel, stream_id))
            self._cond.notify_all()
        try:
            await tunnel.send(frame(OPEN, channel, stream_id))
            async for message in socket:
                if isinstance(message, str):
                    message = message.encode("utf-8")
                if message:
                    await tunnel.send(frame(DATA, channel, stream_id, message))
        except websockets.ConnectionClosed:
            pass
        if self._clients.pop(stream_id, None) is not None and self._tunnel is tunnel:
            try:
                await tunnel.send(frame(CLOSE, channel, stream_id))
            except websockets.ConnectionClosed:
                pass


def main():
    """Serves until standard input closes: `relay_standin.py [--tls FOLDER]`
    prints "port N" (and "ca FILE" for wss) on standard output."""
    certificate = key = None
    if len(sys.argv) >= 3 and sys.argv[1] == "--tls":
        ca, certificate, key = make_tls(sys.argv[2])
    relay = RelayStandIn(certificate, key, record_payloads=False)
    print(f"port {relay.port}", flush=True)
    if certificate:
        print(f"ca {ca}", flush=True)
    sys.stdin.read()
    relay.stop()


if __name__ == "__main__":
    main()
