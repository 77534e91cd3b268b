// The relay bench's stand-in: the join mode of the tests' relay stand-in
// (tests/e2e/lib/relay_standin.py), on node's ws so that the stand-in is not
// the slowest hop of what the bench measures. Written from the relay frame
// table: a 4-byte big-endian length counting the 6 bytes after it plus the
// payload, a type byte, a channel byte, a 4-byte big-endian stream id, then
// the payload.
//
//   node relay_standin.mjs serve          prints "port N", serves until stdin closes
//   node relay_standin.mjs ceiling MiB PORT
//                                         prints "ceiling MB/s": the bytes from a
//                                         bare client end to a bare tunnel end
//                                         through the stand-in serving on PORT
import { WebSocketServer, WebSocket } from "ws";

const OPEN = 1, DATA = 2, CLOSE = 3, HELLO = 4, HELLO_ACK = 5;
const CHANNELS = { ssh: 1, agent: 2, media: 3 };
// A receiver that lags stops the sender's reads above this many queued bytes.
const HIGH_WATER = 4 * 1024 * 1024;

function frame(type, channel, streamId, payload = Buffer.alloc(0)) {
  const header = Buffer.alloc(10);
  header.writeUInt32BE(payload.length + 6, 0);
  header.writeUInt8(type, 4);
  header.writeUInt8(channel, 5);
  header.writeUInt32BE(streamId, 6);
  return Buffer.concat([header, payload]);
}

function parse(message) {
  if (message.length < 10) return null;
  return { type: message.readUInt8(4), channel: message.readUInt8(5), streamId: message.readUInt32BE(6),
           payload: message.subarray(10) };
}

// Sends on `to`, pausing `from`'s socket while `to` has too much queued.
function forward(from, to, message) {
  to.send(message, { binary: true }, () => {
    if (to.bufferedAmount < HIGH_WATER / 4) from._socket.resume();
  });
  if (to.bufferedAmount >= HIGH_WATER) from._socket.pause();
}

function serve() {
  return new Promise((resolve) => {
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0, perMessageDeflate: false,
                                         maxPayload: 16 * 1024 * 1024 });
    let tunnel = null;
    let nextStream = 1;
    const clients = new Map();
    server.on("connection", (socket, request) => {
      const url = new URL(request.url, "http://relay");
      if (url.pathname.startsWith("/tunnel")) {
        tunnel = socket;
        socket.on("message", (message) => {
          const parsed = parse(message);
          if (!parsed) return;
          if (parsed.type === HELLO) socket.send(frame(HELLO_ACK, 0, 0));
          const client = clients.get(parsed.streamId);
          if (!client) return;
          if (parsed.type === DATA) forward(socket, client, parsed.payload);
          if (parsed.type === CLOSE) { clients.delete(parsed.streamId); client.close(1000); }
        });
      } else if (url.pathname.startsWith("/client")) {
        const channel = CHANNELS[url.searchParams.get("channel")];
        const joined = tunnel;
        if (!channel || !joined) { socket.close(4400, "no tunnel or channel"); return; }
        const streamId = nextStream++;
        clients.set(streamId, socket);
        joined.send(frame(OPEN, channel, streamId));
        socket.on("message", (message) => forward(socket, joined, frame(DATA, channel, streamId, message)));
        socket.on("close", () => {
          if (clients.delete(streamId) && joined.readyState === WebSocket.OPEN) joined.send(frame(CLOSE, channel, streamId));
        });
      } else {
        socket.close(4404, "unknown path");
      }
    });
    server.on("listening", () => resolve(server));
  });
}

function opened(url) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, { perMessageDeflate: false, maxPayload: 16 * 1024 * 1024 });
    socket.once("open", () => resolve(socket));
    socket.once("error", reject);
  });
}

function nextMessage(socket) {
  return new Promise((resolve) => socket.once("message", resolve));
}

// Bytes from a bare client end to a bare tunnel end through a stand-in of
// another process, which serves this tunnel from now on.
async function ceiling(mebibytes, port) {
  const base = `ws://127.0.0.1:${port}`;
  const tunnel = await opened(`${base}/tunnel?device=d1`);
  tunnel.send(frame(HELLO, 0, 0));
  await nextMessage(tunnel);
  const client = await opened(`${base}/client?channel=ssh`);
  await nextMessage(tunnel);  // the open frame
  const total = mebibytes * 1024 * 1024;
  const block = Buffer.alloc(65536, 7);
  let received = 0;
  const start = process.hrtime.bigint();
  const done = new Promise((resolve) => {
    tunnel.on("message", (message) => {
      const parsed = parse(message);
      if (parsed && parsed.type === DATA) received += parsed.payload.length;
      if (received >= total) resolve();
    });
  });
  let sent = 0;
  const pump = () => {
    while (sent < total && client.bufferedAmount < HIGH_WATER) {
      client.send(block);
      sent += block.length;
    }
    if (sent < total) setImmediate(pump);
  };
  pump();
  await done;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`ceiling ${(total / seconds / 1e6).toFixed(1)}`);
  process.exit(0);
}

if (process.argv[2] === "ceiling") {
  await ceiling(Number(process.argv[3]), Number(process.argv[4]));
} else {
  const server = await serve();
  console.log(`port ${server.address().port}`);
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
}
