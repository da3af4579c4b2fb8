// A WebSocket carriage of the grid's push, for the latency benchmark to put
// beside the streamed response the receiver serves: a front on 127.0.0.1 that
// passes every request on to the receiver, serves its grid page with
// readParts (live.js) replaced by a reader of a WebSocket, and answers that
// WebSocket (/cameras.ws) with the receiver's /cameras.mjpg cut into its
// parts, each sent as a text message (the part's headers, as JSON) followed
// by a binary one (the image). Where the browser falls behind (more than
// 2 MiB unsent), the newest part of each camera replaces the one that waits,
// as the receiver does for a stream.
//
// startWebSocketFront(TARGET_PORT, STREAM) -> Promise<http.Server>; with
// STREAM true the page keeps its own stream reader, so that the front's own
// cost is the same for both.
import { createHash } from "node:crypto";
import http from "node:http";

// Replaces readParts before grid.js starts its push.
const READER = `<script>
readParts = function (url, onPart, signal) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url.replace(/^http/, "ws").replace(/cameras\\.mjpg$/, "cameras.ws"));
    ws.binaryType = "arraybuffer";
    let headers = null;
    ws.onmessage = (e) => {
      if (typeof e.data === "string") {
        headers = new Map(Object.entries(JSON.parse(e.data)));
      } else if (headers) {
        onPart(headers, new Uint8Array(e.data));
        headers = null;
      }
    };
    ws.onclose = () => resolve();
    ws.onerror = () => reject(new Error("the WebSocket failed"));
    if (signal) signal.addEventListener("abort", () => ws.close());
  });
};
</script>
`;

function frame(opcode, payload) {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, n])
             : n < 65536 ? Buffer.from([0x80 | opcode, 126, n >> 8, n & 255])
             : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => {
                 const b = Buffer.alloc(8);
                 b.writeBigUInt64BE(BigInt(n));
                 return b;
               })()]);
  return [head, payload];
}

// The parts of a multipart stream of images, each cut by its Content-Length:
// onPart(headers {name: value}, image Buffer).
function cutParts(onPart) {
  let buf = Buffer.alloc(0);
  let need = -1;
  let headers = null;
  return (chunk) => {
    buf = buf.length ? Buffer.concat([buf, chunk]) : chunk;
    for (;;) {
      if (need < 0) {
        const end = buf.indexOf("\r\n\r\n");
        if (end < 0) return;
        headers = {};
        for (const line of buf.subarray(0, end).toString("latin1").split("\r\n")) {
          const colon = line.indexOf(":");
          if (colon > 0 && !line.startsWith("--")) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
        }
        need = Number(headers["content-length"]);
        if (!Number.isSafeInteger(need)) throw new Error("a part without Content-Length");
        buf = buf.subarray(end + 4);
      }
      if (buf.length < need) return;
      onPart(headers, Buffer.from(buf.subarray(0, need)));
      buf = buf.subarray(need);
      need = -1;
    }
  };
}

function carry(socket, target) {
  const waiting = new Map();  // camera -> [header, image] not yet written
  let flushing = false;
  const flush = () => {
    flushing = false;
    for (const [id, [h, image]] of waiting) {
      if (socket.writableLength > 2 << 20) break;
      waiting.delete(id);
      for (const b of [...frame(1, Buffer.from(h)), ...frame(2, image)]) socket.write(b);
    }
    if (waiting.size && !flushing) {
      flushing = true;
      socket.once("drain", flush);
    }
  };
  const up = http.get({ host: "127.0.0.1", port: target, path: "/cameras.mjpg" }, (r) => {
    const cut = cutParts((headers, image) => {
      waiting.delete(headers["x-camcast-camera"]);  // a newer part of a camera goes to the back
      waiting.set(headers["x-camcast-camera"], [JSON.stringify(headers), image]);
      if (!flushing) flush();
    });
    r.on("data", (d) => {
      try {
        cut(d);
      } catch (e) {
        socket.destroy();
      }
    });
    r.on("end", () => socket.end());
  });
  up.on("error", () => socket.destroy());
  socket.on("close", () => up.destroy());
  socket.on("error", () => up.destroy());
  socket.on("data", (d) => {
    // The page sends nothing but a close; answer none, just end.
    if (d.length && (d[0] & 0x0f) === 8) socket.end();
  });
}

// A server on 127.0.0.1 (an ephemeral port) in front of the receiver at
// target: html at /, every other request passed on.
export async function startFront(target, html) {
  const server = http.createServer((req, res) => {
    if (req.url === "/") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-cache" });
      return res.end(html);
    }
    const up = http.request({ host: "127.0.0.1", port: target, path: req.url, method: req.method,
                              headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on("error", () => res.destroy());
    req.pipe(up);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

export async function startWebSocketFront(target, stream = false) {
  const page = await new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port: target, path: "/" }, (r) => {
      const parts = [];
      r.on("data", (d) => parts.push(d));
      r.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
    }).on("error", reject);
  });
  // live.js is the first script, grid.js the second.
  const at = page.indexOf("</script>") + "</script>".length;
  if (at < "</script>".length) throw new Error("the grid page has no script");
  const html = stream ? page : page.slice(0, at) + "\n" + READER + page.slice(at);
  const server = await startFront(target, html);
  server.on("upgrade", (req, socket) => {
    const key = req.headers["sec-websocket-key"];
    if (req.url !== "/cameras.ws" || !key) return socket.destroy();
    const accept = createHash("sha1").update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
    socket.setNoDelay(true);
    socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                 `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    carry(socket, target);
  });
  return server;
}
