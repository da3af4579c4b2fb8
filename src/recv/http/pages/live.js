"use strict";
// What both pages share: request URLs, the reader of an image stream, and
// the painter of a canvas.

// A request URL for path, relative to the page, without the login that the
// page's own URL may carry: fetch() and WebSocket refuse URLs with one, and
// the browser sends the login it was given for the page on its own.
function plainUrl(path) {
  const u = new URL(path, document.baseURI);
  u.username = "";
  u.password = "";
  return u.href;
}

// Reads the multipart stream of images at path, cutting each part by its
// Content-Length, and calls onPart(headers, bytes) for every image as soon as
// its last byte is in (headers: a Map, names in lower case). It reads as fast
// as the bytes come and keeps no image back, so that a page that cannot keep
// up makes the server skip images, not queue them. Resolves when the stream
// ends; rejects when it cannot be read as one.
async function readParts(path, onPart, signal) {
  const r = await fetch(plainUrl(path), { cache: "no-store", signal });
  if (!r.ok) throw new Error("HTTP " + r.status);
  const type = r.headers.get("Content-Type") || "";
  if (!/^multipart\/x-mixed-replace/i.test(type) || !r.body) throw new Error("not a stream of images (" + type + ")");
  const reader = r.body.getReader();
  const latin1 = new TextDecoder("latin1");
  // The bytes read and not cut yet: the stream's chunks as it gave them, the
  // first from offset `at` on. An image is copied once, out of the chunks it
  // spans (or is a view of the one chunk that holds it all), where joining
  // every chunk to the bytes before it copied an image over and over.
  const chunks = [];
  let at = 0;
  let held = 0;
  const drop = (n) => {
    held -= n;
    at += n;
    while (chunks.length && at >= chunks[0].length) at -= chunks.shift().length;
  };
  // The first n bytes held, in one array.
  const first = (n) => {
    if (n === 0) return new Uint8Array(0);
    const c = chunks[0];
    if (c.length - at >= n) return c.subarray(at, at + n);
    const out = new Uint8Array(n);
    let filled = 0;
    for (let i = 0, from = at; filled < n; ++i, from = 0) {
      const piece = chunks[i].subarray(from, from + n - filled);
      out.set(piece, filled);
      filled += piece.length;
    }
    return out;
  };
  const MAX_HEADER = 8192;
  const blankLine = (b) => {
    for (let i = 0; i + 3 < b.length; ++i) {
      if (b[i] === 13 && b[i + 1] === 10 && b[i + 2] === 13 && b[i + 3] === 10) return i;
    }
    return -1;
  };
  let need = -1;       // the image's length once its headers are in
  let headers = null;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    if (!value.length) continue;
    chunks.push(value);
    held += value.length;
    for (;;) {
      if (need < 0) {
        if (!held) break;
        // The boundary line and the header block, up to the blank line.
        // Looked for in the first chunk, and across the ones after it (a
        // copy) only where the first does not hold it.
        let head = chunks[0].subarray(at, at + MAX_HEADER + 3);
        let end = blankLine(head);
        if (end < 0 && held > head.length) {
          head = first(Math.min(held, MAX_HEADER + 3));
          end = blankLine(head);
        }
        if (end < 0) {
          if (held >= MAX_HEADER) throw new Error("a part's header is too long");
          break;
        }
        headers = new Map();
        for (const line of latin1.decode(head.subarray(0, end)).split("\r\n")) {
          const colon = line.indexOf(":");
          if (colon > 0 && !line.startsWith("--")) headers.set(line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim());
        }
        need = Number(headers.get("content-length"));
        if (!Number.isSafeInteger(need) || need < 0) throw new Error("a part without Content-Length");
        drop(end + 4);
      }
      if (held < need) break;
      const image = first(need);
      drop(need);
      need = -1;
      onPart(headers, image);
    }
  }
}

// A JPEG image decoded off the main thread into an ImageBitmap, by the page
// (or, the same code, by a decoder's worker).
function decodeHere(bytes) {
  return createImageBitmap(new Blob([bytes], { type: "image/jpeg" }));
}

// Two decoders in workers of their own. A browser decodes the images one page
// (or one worker) asks for one after another, so that with many cameras the
// page's own decodes queue behind each other and images are overtaken before
// they are shown; two workers keep up with 16 cameras at 30 fps where more
// cost more CPU for nothing. Each image goes to the worker with the fewer
// waiting, its bytes and its ImageBitmap handed over without a copy; the
// page decodes too, one image at a time. Where no worker can be made, or they
// failed, the page decodes all.
const DECODER = `"use strict";
${decodeHere}
onmessage = async (e) => {
  const { n, bytes } = e.data;
  try {
    const bitmap = await decodeHere(bytes);
    postMessage({ n, bitmap }, [bitmap]);
  } catch (err) {
    postMessage({ n, error: String((err && err.message) || err) });
  }
};`;
const decoders = [];
function startDecoders(count) {
  if (typeof Worker !== "function") return;
  try {
    const url = URL.createObjectURL(new Blob([DECODER], { type: "text/javascript" }));
    for (let i = 0; i < count; ++i) {
      const d = { worker: new Worker(url), waiting: new Map() };
      d.worker.onmessage = (e) => {
        const { n, bitmap, error } = e.data;
        const w = d.waiting.get(n);
        d.waiting.delete(n);
        if (w) bitmap ? w.resolve(bitmap) : w.reject(new Error(error));
      };
      // A worker that fails is let go, and its images with it (the painters
      // go on with the next ones).
      d.worker.onerror = () => {
        const at = decoders.indexOf(d);
        if (at >= 0) decoders.splice(at, 1);
        for (const w of d.waiting.values()) w.reject(new Error("the decoder failed"));
        d.waiting.clear();
        d.worker.terminate();
      };
      decoders.push(d);
    }
  } catch (e) {
    // decoded here
  }
}
startDecoders(2);

let decodes = 0;
let decodingHere = 0;
function decodeJpeg(bytes) {
  // The page's own decoder while it is free: sooner (no hand-over), which is
  // what one camera's page sees.
  if (!decoders.length || decodingHere === 0) {
    ++decodingHere;
    const done = () => { --decodingHere; };
    const p = decodeHere(bytes);
    p.then(done, done);
    return p;
  }
  let d = decoders[0];
  for (const other of decoders) if (other.waiting.size < d.waiting.size) d = other;
  const n = ++decodes;
  // The worker takes the bytes' buffer; a view of a larger one is copied first.
  const own = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();
  return new Promise((resolve, reject) => {
    d.waiting.set(n, { resolve, reject });
    d.worker.postMessage({ n, bytes: own.buffer }, [own.buffer]);
  });
}

// Shows the newest image it is offered on its canvas: images are decoded off
// the main thread (decodeJpeg), one at a time, and handed to the canvas at
// the next animation frame. An image that a newer one overtakes before it is drawn is
// skipped (and counted), so that nothing queues up when the page cannot keep
// up. onPaint(info, paintedAt) after each drawing, paintedAt on the
// realtime clock in ms.
class Painter {
  constructor(canvas, onPaint) {
    this.canvas = canvas;
    // The decoded bitmap is handed to the canvas as it is, without a copy
    // or a draw on the main thread.
    this.g = canvas.getContext("bitmaprenderer");
    this.onPaint = onPaint;
    this.pending = null;   // {bytes, info}: not decoded yet
    this.decoding = false;
    this.ready = null;     // {bitmap, info}: decoded, waits for the animation frame
    this.frame = 0;
    this.skipped = 0;
    this.painted = 0;
    this.visible = true;
    this.unseen = 0;       // images overtaken while the canvas was out of sight
  }
  offer(bytes, info) {
    if (this.pending) this.visible ? ++this.skipped : ++this.unseen;
    this.pending = { bytes, info };
    this.decode();
  }
  // A canvas out of sight (scrolled away) decodes nothing: it keeps the newest
  // image only, and shows it as soon as it is in sight again.
  show(visible) {
    this.visible = visible;
    this.decode();
  }
  // The next image is decoded once the last one is shown: where the display
  // cannot keep up (or the tab is hidden and draws nothing), an image that
  // would only be overtaken is never decoded; nor is one out of sight.
  async decode() {
    if (this.decoding || !this.pending || this.ready || !this.visible) return;
    const p = this.pending;
    this.pending = null;
    this.decoding = true;
    try {
      const bitmap = await decodeJpeg(p.bytes);
      if (this.ready) {
        this.ready.bitmap.close();
        ++this.skipped;
      }
      this.ready = { bitmap, info: p.info };
      if (!this.frame) this.frame = requestAnimationFrame(() => this.paint());
    } catch (e) {
      // A broken image: the last good one stays.
    }
    this.decoding = false;
    this.decode();
  }
  paint() {
    this.frame = 0;
    const r = this.ready;
    if (!r) return;
    this.ready = null;
    const c = this.canvas;
    if (c.width !== r.bitmap.width || c.height !== r.bitmap.height) {
      c.width = r.bitmap.width;
      c.height = r.bitmap.height;
    }
    this.g.transferFromImageBitmap(r.bitmap);
    ++this.painted;
    if (this.onPaint) this.onPaint(r.info, performance.timeOrigin + performance.now());
    this.decode();
  }
  close() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    if (this.ready) this.ready.bitmap.close();
    this.ready = null;
    this.pending = null;
  }
  get view() { return this.canvas; }
  get width() { return this.canvas.width; }
  get height() { return this.canvas.height; }
}

// Where the browser has what it takes (WebCodecs' ImageDecoder and a track
// that takes frames, as in Chromium), a tile shows its camera in a <video>
// that is handed each image as a decoded frame. That costs the browser about
// 0.6 of what a canvas fed ImageBitmaps costs with 16 cameras
// (bench/latency): ImageDecoder takes the bytes as they are, where
// createImageBitmap wants a Blob (a round trip through the browser's own
// process), and decodes a JPEG to its YUV planes, which the video converts for
// the screen as it composites them.
const framesPlayable = typeof ImageDecoder === "function" && typeof VideoFrame === "function" &&
  typeof MediaStreamTrackGenerator === "function" && typeof MediaStream === "function" &&
  typeof HTMLVideoElement === "function" && "requestVideoFrameCallback" in HTMLVideoElement.prototype;

// Shows the newest image it is offered in a <video> (view), with a Painter's
// counts and onPaint(info, paintedAt), paintedAt the moment the page learns
// that the video has shown the image (its video frame callback: after the
// image is on screen, where a Painter's is the animation frame that draws).
// One image at a time is decoded and handed over, and the next only once the
// video has shown the last: where the display cannot keep up (or the tab is
// hidden and shows nothing), the images that would only be overtaken are
// never decoded, and nothing queues up. An image the video has not shown a
// second after it was handed over, while the page is in sight, is given up
// for the next (a video the browser leaves aside does not stop the tile).
// Where the video cannot take frames after all, a canvas and a Painter take
// its place.
class FramePainter {
  constructor(onPaint) {
    this.onPaint = onPaint;
    const v = document.createElement("video");
    v.muted = true;
    v.autoplay = true;
    v.playsInline = true;
    v.disablePictureInPicture = true;
    // Sized by the image it shows, as a canvas is (nothing before the first).
    v.width = 0;
    v.height = 0;
    this.video = v;
    this.fallback = null;  // the Painter that took its place
    this.pending = null;   // {bytes, info}: not decoded yet
    this.handed = null;    // {info, width, height, at}: handed to the video, not shown yet
    this.busy = false;     // decoding, or handed over
    this.counts = { skipped: 0, painted: 0, unseen: 0 };
    this.visible = true;
    this.closed = false;
    try {
      this.track = new MediaStreamTrackGenerator({ kind: "video" });
      this.writer = this.track.writable.getWriter();
      v.srcObject = new MediaStream([this.track]);
    } catch (e) {
      this.giveWay();
      return;
    }
    const shown = () => {
      if (this.closed || this.fallback) return;
      v.requestVideoFrameCallback(shown);
      const h = this.handed;
      if (!h) return;
      this.handed = null;
      this.busy = false;
      if (v.width !== h.width || v.height !== h.height) {
        v.width = h.width;
        v.height = h.height;
      }
      ++this.counts.painted;
      if (this.onPaint) this.onPaint(h.info, performance.timeOrigin + performance.now());
      this.decode();
    };
    v.requestVideoFrameCallback(shown);
    this.play();
  }
  play() {
    const p = this.video.play();
    if (p) p.catch((e) => { if (e && e.name !== "AbortError") this.giveWay(); });
  }
  get view() { return this.fallback ? this.fallback.view : this.video; }
  get width() { return this.view.width; }
  get height() { return this.view.height; }
  get skipped() { return this.counts.skipped + (this.fallback ? this.fallback.skipped : 0); }
  get painted() { return this.counts.painted + (this.fallback ? this.fallback.painted : 0); }
  get unseen() { return this.counts.unseen + (this.fallback ? this.fallback.unseen : 0); }
  offer(bytes, info) {
    if (this.fallback) return this.fallback.offer(bytes, info);
    if (this.pending) this.visible ? ++this.counts.skipped : ++this.counts.unseen;
    this.pending = { bytes, info };
    const h = this.handed;
    if (h && document.visibilityState === "visible" && performance.now() - h.at > 1000) {
      this.handed = null;
      this.busy = false;
    }
    this.decode();
  }
  show(visible) {
    this.visible = visible;
    if (this.fallback) return this.fallback.show(visible);
    this.decode();
  }
  async decode() {
    if (this.busy || !this.pending || !this.visible || this.closed || this.fallback) return;
    const p = this.pending;
    this.pending = null;
    this.busy = true;
    let frame;
    try {
      const d = new ImageDecoder({ data: p.bytes, type: "image/jpeg" });
      try {
        frame = (await d.decode()).image;
      } finally {
        d.close();
      }
    } catch (e) {
      // A broken image: the last good one stays.
      this.busy = false;
      this.decode();
      return;
    }
    if (this.closed || this.fallback) {
      frame.close();
      if (this.fallback) this.fallback.offer(p.bytes, p.info);
      return;
    }
    this.handed = { info: p.info, width: frame.displayWidth, height: frame.displayHeight, at: performance.now() };
    // The track takes the frame, and closes it once it is passed on (and
    // one that it refused is closed here: closing twice is nothing).
    this.writer.write(frame).catch(() => {
      frame.close();
      this.giveWay(p);
    });
  }
  // A canvas in place of the video, for good; p: an image the video failed to take.
  giveWay(p) {
    if (this.fallback || this.closed) return;
    const c = blankCanvas();
    for (const name of ["class", "role", "aria-label"]) {
      const value = this.video.getAttribute(name);
      if (value !== null) c.setAttribute(name, value);
    }
    this.fallback = new Painter(c, this.onPaint);
    this.fallback.visible = this.visible;
    this.video.replaceWith(c);
    this.video.srcObject = null;
    if (this.track) this.track.stop();
    const next = this.pending || p;
    this.pending = null;
    this.handed = null;
    if (next) this.fallback.offer(next.bytes, next.info);
  }
  close() {
    this.closed = true;
    this.pending = null;
    this.handed = null;
    if (this.fallback) this.fallback.close();
    if (this.track) this.track.stop();
  }
}

// A canvas that shows nothing yet (and takes no room but its style's
// least), for a Painter of a tile.
function blankCanvas() {
  const c = document.createElement("canvas");
  c.width = 0;
  c.height = 0;
  return c;
}

// A tile's painter: a FramePainter where frames can be played, else a
// Painter on a canvas of its own.
function tilePainter(onPaint) {
  return framesPlayable ? new FramePainter(onPaint) : new Painter(blankCanvas(), onPaint);
}

// Arrival to paint of the last images painted, for whoever measures the page
// (bench/latency): [{camera, sequence, arrival, paint}], times in ms on the
// realtime clock; bounded.
const paintLog = [];
function notePaint(camera, headers, paintedAt) {
  const arrival = Number(headers.get("x-timestamp")) * 1000;
  if (!Number.isFinite(arrival)) return;
  paintLog.push({ camera, sequence: Number(headers.get("x-camcast-sequence")), arrival, paint: paintedAt });
  if (paintLog.length > 20000) paintLog.splice(0, 10000);
}
window.camcastPaintLog = paintLog;
