// What the browser tests share: one named check, run and reported as a line
// "ok: NAME" or "not ok: NAME: why", the condition that fails it, the
// colours that images show, the receiver and its feeders, and the wait for a
// page to reach a state.

import { spawn } from "node:child_process";

export async function check(name, fn) {
  try {
    await fn();
    console.log(`ok: ${name}`);
    return true;
  } catch (e) {
    console.log(`not ok: ${name}: ${e && e.message ? e.message : e}`);
    return false;
  }
}

export function expect(cond, what) {
  if (!cond) throw new Error(what);
}

// The colour at the middle of the top-left quarter of every image (canvas
// or video) that selector finds, read back through a canvas, so it is what the page shows:
// [[key, "100"], ...] with each channel as 0 or 1, key the data-id of the
// image's tile (or its index).
export function shownColours(page, selector) {
  return page.evaluate((sel) => [...document.querySelectorAll(sel)].map((img, i) => {
    const c = document.createElement("canvas");
    c.width = img.naturalWidth ?? img.videoWidth ?? img.width;
    c.height = img.naturalHeight ?? img.videoHeight ?? img.height;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const [r, gr, b] = g.getImageData(Math.floor(c.width / 8), Math.floor(c.height / 8), 1, 1).data;
    const tile = img.closest("[data-id]");
    return [tile ? tile.dataset.id : String(i), [r, gr, b].map((v) => (v > 128 ? 1 : 0)).join("")];
  }), selector);
}

// A digest of what the first image (canvas, video) that selector finds shows
// now: its top rows (vcam's frame-number stamp, camcast-feeder's colour and
// moving bar) read back through a canvas; "" while it shows nothing.
export function shownDigest(page, selector) {
  return page.evaluate((sel) => {
    const img = document.querySelector(sel);
    const w = img ? (img.naturalWidth ?? img.videoWidth ?? img.width) : 0;
    const h = img ? (img.naturalHeight ?? img.videoHeight ?? img.height) : 0;
    if (!w || !h) return "";
    const c = document.createElement("canvas");
    c.width = w;
    c.height = Math.min(h, 64);
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let digest = 0;
    for (let i = 0; i < d.length; i += 7) digest = (digest * 31 + d[i]) | 0;
    return String(digest);
  }, selector);
}

// camcast-recv on 127.0.0.1 with ephemeral UDP and HTTP ports and the
// options extra; resolves {port, http, child} once it has named both ports,
// rejects when it ends first or says nothing of them in 10 s. The child goes
// into children, for the test to stop.
export function startReceiver(recv, extra, children) {
  return new Promise((resolve, reject) => {
    const child = spawn(recv, ["-a", "127.0.0.1", "-p", "0", "--http-port", "0", ...extra],
                        { stdio: ["ignore", "ignore", "pipe"] });
    children.push(child);
    let err = "";
    const timer = setTimeout(() => reject(new Error(`camcast-recv reported no ports in 10 s: ${err}`)), 10_000);
    child.on("exit", (code) => reject(new Error(`camcast-recv ended early with status ${code}: ${err}`)));
    child.stderr.on("data", (d) => {
      err += d;
      const port = /udp 127\.0\.0\.1:(\d+)/.exec(err);
      const web = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(err);
      if (port && web) {
        clearTimeout(timer);
        resolve({ port: Number(port[1]), http: Number(web[1]), child });
      }
    });
  });
}

// camcast-feeder playing cam ({id, width, height, tcp}) from its address to
// the receiver's port on 127.0.0.1, at fps for seconds; the child goes into
// children and is returned.
export function startFeeder(feeder, cam, port, fps, seconds, children) {
  const args = ["--from", cam.id, "--to", "127.0.0.1", "--port", String(port), "--width", String(cam.width),
                "--height", String(cam.height), "--fps", String(fps), "--seconds", String(seconds)];
  if (cam.tcp) args.push("--tcp");
  const child = spawn(feeder, args, { stdio: ["ignore", "ignore", "inherit"] });
  children.push(child);
  return child;
}

// Reads state(page) every 200 ms until fn holds for it, and returns that
// state; after timeout ms, fails saying what did not happen and the last
// state read.
export async function waitUntil(page, what, state, fn, timeout) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await state(page);
    if (fn(last)) return last;
    await page.waitForTimeout(200);
  }
  throw new Error(`${what}; page: ${JSON.stringify(last)}`);
}
