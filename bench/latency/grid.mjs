// The grid's end of the latency benchmark: camcast-recv fed by N
// camcast-feeder processes (from 127.0.0.10 ..., 640x480 at 30 fps each),
// headless Chromium on the grid and on the camera's page, side by side in
// one run:
//   camera page   one camera, /camera/ID/ (its MJPEG stream drawn on a canvas)
//   grid, push    the grid at / over its one stream /cameras.mjpg
//   grid, snapshots  the same grid with ?snapshots: the fallback, the refresh
//                 of each tile's snapshot
//   grid before   the grid as it was before the push (bench/latency/
//                 grid_before.html, snapshots into <img> elements), served in
//                 front of the same receiver; it shows no arrival times, so
//                 only its images shown and its CPU
// with 1 and 16 cameras, in a window that holds every tile; "push, canvas",
// the push where the browser has no video of frames (each tile a canvas fed
// ImageBitmaps, as in Firefox); with 16 cameras also "canvas, not drawn",
// that canvas push with every bitmap closed in place of drawn (what receiving
// and decoding alone cost there), "push, part in sight", the push in a window
// too small for all tiles (those out of sight decode nothing: their images count as received, not
// painted, and only the tiles in sight count for the goal), beside the old
// grid in that window; and with 16 cameras the push carried by a WebSocket
// beside the stream, both through the same front (bench/latency/
// ws_front.mjs). For every image painted, the time from its
// arrival in camcast-recv (the part's X-Timestamp) to the animation frame
// that drew it on a canvas, or to the video frame callback that says a
// video has shown it, as p50, p95 and p99; the images the receiver completed and
// those the page never drew (skipped); and the browser's CPU (all its
// processes, in % of one core) over the window. The push's CPU with 16
// cameras against the old grid's is measured once more in pairs of windows
// one right after the other, and the median of the pairs' ratios given.
//
// node grid.mjs RECV FEEDER CHROMIUM [SECONDS]
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startFront, startWebSocketFront } from "./ws_front.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../../tests/http/browser/package.json"));
const { chromium } = require("playwright-core");

const [recv, feeder, executablePath, secondsArg] = process.argv.slice(2);
if (!recv || !feeder || !executablePath) {
  console.error("usage: node grid.mjs RECV FEEDER CHROMIUM [SECONDS]");
  process.exit(2);
}
const SECONDS = Number(secondsArg || 8);
const FPS = 30;
const WIDTH = 640;
const HEIGHT = 480;
const deadline = setTimeout(() => {
  console.error("grid.mjs: not done within 600 s");
  process.exit(1);
}, 600_000);

const children = [];
function stopAll() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
}
process.on("exit", stopAll);

function startReceiver() {
  return new Promise((resolve, reject) => {
    const child = spawn(recv, ["-a", "127.0.0.1", "-p", "0", "--http-port", "0"],
                        { stdio: ["ignore", "ignore", "pipe"] });
    children.push(child);
    let err = "";
    let found = false;
    const timer = setTimeout(() => reject(new Error(`camcast-recv reported no ports: ${err}`)), 10_000);
    child.stderr.on("data", (d) => {
      if (found) return;  // its status lines, read and let go
      err += d;
      const port = /udp 127\.0\.0\.1:(\d+)/.exec(err);
      const web = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(err);
      if (port && web) {
        found = true;
        clearTimeout(timer);
        resolve({ child, port: Number(port[1]), http: Number(web[1]) });
      }
    });
  });
}

// CPU seconds of every Chromium process below this one (/proc, utime + stime).
const tick = 100;  // USER_HZ on Linux
function browserCpu() {
  const parent = new Map();
  const stat = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const s = readFileSync(`/proc/${name}/stat`, "utf8");
      const close = s.lastIndexOf(")");
      const comm = s.slice(s.indexOf("(") + 1, close);
      const f = s.slice(close + 2).split(" ");
      parent.set(Number(name), Number(f[1]));
      stat.set(Number(name), { comm, cpu: (Number(f[11]) + Number(f[12])) / tick });
    } catch (e) {
      // gone meanwhile
    }
  }
  let total = 0;
  for (const [pid, s] of stat) {
    if (!/chrom/i.test(s.comm)) continue;
    for (let p = parent.get(pid); p; p = parent.get(p)) {
      if (p === process.pid) {
        total += s.cpu;
        break;
      }
    }
  }
  return total;
}

function pct(values, p) {
  if (!values.length) return NaN;
  const v = values.slice().sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor((p / 100) * v.length))];
}

async function imagesOf(base) {
  const list = await (await fetch(new URL("cameras.json", base))).json();
  return new Map(list.cameras.map((c) => [c.id, c.images]));
}

// The grid as it was, at / of a server in front of the receiver at target
// (everything else passed on).
const before = readFileSync(join(here, "grid_before.html"));
function startBefore(target) {
  return startFront(target, before);
}

// The old grid keeps no log: each new image shown changes its tile's
// data-sequence, which this counts (as paints without times).
const COUNT_SEQUENCES = () => {
  window.camcastPaintLog = [];
  new MutationObserver((changes) => {
    for (const c of changes)
      if (c.attributeName === "data-sequence") window.camcastPaintLog.push({ camera: c.target.dataset.id });
  }).observe(document.getElementById("grid"), { attributes: true, subtree: true, attributeFilter: ["data-sequence"] });
};

// One page for one window: what it painted, what the receiver completed.
// A window that holds all 16 tiles of 640x480 (four rows of four), and one
// that holds about half of them.
const WHOLE = { width: 2800, height: 2300 };
const PART = { width: 2200, height: 1300 };
// CANVAS: no video of frames, so that every tile is a canvas.
const CANVAS = () => {
  window.MediaStreamTrackGenerator = undefined;
};
// NOT_DRAWN: canvases that take no bitmap (each is closed at once), so that
// what is left is the page receiving and decoding every image.
const NOT_DRAWN = () => {
  window.MediaStreamTrackGenerator = undefined;
  ImageBitmapRenderingContext.prototype.transferFromImageBitmap = function (bitmap) {
    if (bitmap) bitmap.close();
  };
};
async function measure(browser, base, path, ids, old = false, viewport = WHOLE, init = null) {
  const page = await browser.newPage({ viewport });
  try {
    if (init) await page.addInitScript(init);
    await page.goto(new URL(path, base).href, { timeout: 15_000 });
    if (old) await page.evaluate(COUNT_SEQUENCES);
    // Every camera painted once: the page is up.
    await page.waitForFunction((n) => new Set(window.camcastPaintLog.map((p) => p.camera)).size >= n,
                               path.startsWith("camera/") ? 1 : ids.length, { timeout: 20_000 });
    await page.waitForTimeout(1000);
    const refresh = await page.evaluate(() => new Promise((resolve) => {
      const t = [];
      const step = (ts) => { t.push(ts); if (t.length < 31) requestAnimationFrame(step); else resolve(t); };
      requestAnimationFrame(step);
    }));
    const from = await page.evaluate(() => window.camcastPaintLog.length);
    const before = await imagesOf(base);
    const cpu0 = browserCpu();
    const t0 = Date.now();
    await page.waitForTimeout(SECONDS * 1000);
    const cpu1 = browserCpu();
    const t1 = Date.now();
    const after = await imagesOf(base);
    const log = await page.evaluate((n) => window.camcastPaintLog.slice(n), from);
    const shown = path.startsWith("camera/") ? [ids[0]] : ids;
    let received = 0;
    for (const id of shown) received += after.get(id) - before.get(id);
    // The tiles in sight, and what their cameras sent.
    const counts = old ? null : await page.evaluate(() => window.camcastGridCounts && window.camcastGridCounts());
    const sight = counts && counts.inSight ? counts.inSight.filter((id) => shown.includes(id)) : shown;
    let receivedInSight = 0;
    for (const id of sight) receivedInSight += after.get(id) - before.get(id);
    const paintedInSight = old ? NaN : log.filter((p) => sight.includes(p.camera)).length;
    const delays = old ? [] : log.map((p) => p.paint - p.arrival);
    const gaps = [];
    for (let i = 1; i < refresh.length; ++i) gaps.push(refresh[i] - refresh[i - 1]);
    return {
      received, painted: log.length, skipped: Math.max(0, received - log.length),
      inSight: sight.length, receivedInSight, paintedInSight,
      p50: pct(delays, 50), p95: pct(delays, 95), p99: pct(delays, 99),
      cpu: (100 * (cpu1 - cpu0)) / ((t1 - t0) / 1000), refresh: pct(gaps, 50),
    };
  } finally {
    await page.close();
  }
}

const rows = [];
// With 16 cameras: [{push, old}], the push and the old grid measured in turn.
const PAIRS = 3;
const pairs = [];
let browser;
try {
  for (const cameras of [1, 16]) {
    const rx = await startReceiver();
    const ids = [];
    const feeders = [];
    for (let i = 0; i < cameras; ++i) {
      const id = `127.0.0.${10 + i}`;
      ids.push(id);
      const f = spawn(feeder, ["--from", id, "--to", "127.0.0.1", "--port", String(rx.port), "--width",
                               String(WIDTH), "--height", String(HEIGHT), "--fps", String(FPS),
                               "--seconds", "300"], { stdio: ["ignore", "ignore", "inherit"] });
      children.push(f);
      feeders.push(f);
    }
    const base = `http://127.0.0.1:${rx.http}/`;
    browser = await chromium.launch({ executablePath, args: ["--no-sandbox", "--disable-dev-shm-usage"] });
    const cases = [["grid, push", ""], ["push, canvas", "", CANVAS], ["grid, snapshots", "?snapshots"]];
    if (cameras === 1) cases.unshift(["camera page", `camera/${ids[0]}/`]);
    for (const [name, path, init] of cases) {
      rows.push({ name, cameras, ...(await measure(browser, base, path, ids, false, WHOLE, init)) });
    }
    const front = await startBefore(rx.http);
    const old = `http://127.0.0.1:${front.address().port}/`;
    rows.push({ name: "grid before", cameras, ...(await measure(browser, old, "", ids, true)) });
    if (cameras === 16) {
      // The goal's ratio once more from pairs of windows, the two of a pair
      // one right after the other (the push first, then the old grid first,
      // in turn): the old grid takes all the CPU it is given, so that a
      // change in the machine's load between two windows far apart moves
      // the ratio more than anything the page does.
      for (let i = 0; i < PAIRS; ++i) {
        const pair = {};
        for (const which of i % 2 ? ["old", "push"] : ["push", "old"]) {
          pair[which] = which === "push" ? await measure(browser, base, "", ids) : await measure(browser, old, "", ids, true);
        }
        pairs.push(pair);
      }
      rows.push({ name: "canvas, not drawn", cameras, ...(await measure(browser, base, "", ids, false, WHOLE, NOT_DRAWN)) });
      rows.push({ name: "push, part in sight", cameras, ...(await measure(browser, base, "", ids, false, PART)) });
      rows.push({ name: "before, part in sight", cameras, ...(await measure(browser, old, "", ids, true, PART)) });
      // The push carried by a WebSocket beside the same streamed response,
      // both through one kind of front (bench/latency/ws_front.mjs).
      for (const [name, stream] of [["front, stream", true], ["front, WebSocket", false]]) {
        const ws = await startWebSocketFront(rx.http, stream);
        rows.push({ name, cameras, ...(await measure(browser, `http://127.0.0.1:${ws.address().port}/`, "", ids)) });
        ws.close();
      }
    }
    front.close();
    await browser.close();
    browser = null;
    for (const f of feeders) f.kill("SIGTERM");
    rx.child.kill("SIGTERM");
  }
} catch (e) {
  console.error(`grid.mjs: ${e && e.message ? e.message : e}`);
  if (browser) await browser.close().catch(() => {});
  stopAll();
  process.exit(1);
}

const f1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : "-").padStart(7);
console.log(`Grid latency, camcast-recv's arrival of an image -> the animation frame that drew it, in Chromium`);
console.log(`(camcast-feeder, ${WIDTH}x${HEIGHT} at ${FPS} fps per camera, ${SECONDS} s each; ms)\n`);
console.log(`(window ${WHOLE.width}x${WHOLE.height}, every tile in sight; "part in sight": ${PART.width}x${PART.height})\n`);
console.log("                        cameras  in sight  received  painted  skipped   p50 ms   p95 ms   p99 ms  browser CPU %");
for (const r of rows) {
  console.log(`  ${r.name.padEnd(22)}${String(r.cameras).padStart(6)}${String(r.inSight).padStart(10)}` +
              `${String(r.received).padStart(10)}${String(r.painted).padStart(9)}${String(r.skipped).padStart(9)} ` +
              `${f1(r.p50)}  ${f1(r.p95)}  ${f1(r.p99)}  ${f1(r.cpu)}`);
}
const refresh = pct(rows.map((r) => r.refresh), 50);
console.log(`\n  display refresh ${refresh.toFixed(1)} ms; goal: p50 <= refresh + 10 ms = ${(refresh + 10).toFixed(1)} ms`);
for (const cameras of [1, 16]) {
  const push = rows.find((r) => r.cameras === cameras && r.name === "grid, push");
  const snap = rows.find((r) => r.cameras === cameras && r.name === "grid, snapshots");
  const old = rows.find((r) => r.cameras === cameras && r.name === "grid before");
  console.log(`  ${cameras} camera(s): push / snapshots: p50 ${(push.p50 / snap.p50).toFixed(2)}, ` +
              `browser CPU ${(push.cpu / snap.cpu).toFixed(2)}, ` +
              `images painted ${(push.painted / Math.max(1, snap.painted)).toFixed(2)}`);
  console.log(`  ${cameras} camera(s): push / before: browser CPU ${(push.cpu / old.cpu).toFixed(2)}` +
              `${cameras === 16 ? " (goal <= 0.50)" : ""}, images painted ` +
              `${(push.painted / Math.max(1, old.painted)).toFixed(2)}; CPU per image painted ` +
              `${((push.cpu / push.painted) / (old.cpu / Math.max(1, old.painted))).toFixed(2)}`);
  const canvas = rows.find((r) => r.cameras === cameras && r.name === "push, canvas");
  console.log(`  ${cameras} camera(s): push / push on canvases: browser CPU ${(push.cpu / canvas.cpu).toFixed(2)}, ` +
              `p50 ${(push.p50 / canvas.p50).toFixed(2)}; push on canvases / before: browser CPU ` +
              `${(canvas.cpu / old.cpu).toFixed(2)}`);
}
{
  const ratios = pairs.map((p) => p.push.cpu / p.old.cpu);
  console.log(`  16 camera(s), ${pairs.length} pairs of windows one right after the other: push / before: browser CPU ` +
              `${ratios.map((r) => r.toFixed(2)).join(", ")} (push ${pairs.map((p) => p.push.cpu.toFixed(0)).join(", ")} %; ` +
              `before ${pairs.map((p) => p.old.cpu.toFixed(0)).join(", ")} %); median ${pct(ratios, 50).toFixed(2)} ` +
              `(goal <= 0.50)`);
}
{
  const push = rows.find((r) => r.cameras === 16 && r.name === "grid, push");
  const canvas = rows.find((r) => r.cameras === 16 && r.name === "push, canvas");
  const bare = rows.find((r) => r.name === "canvas, not drawn");
  const old = rows.find((r) => r.cameras === 16 && r.name === "grid before");
  console.log(`  16 cameras, canvases, nothing drawn (each image received and decoded, its bitmap closed): ` +
              `browser CPU ${(bare.cpu / old.cpu).toFixed(2)} of before, ` +
              `${(bare.cpu / canvas.cpu).toFixed(2)} of the canvas push that draws, ` +
              `${(bare.cpu / push.cpu).toFixed(2)} of the push`);
}
{
  const stream = rows.find((r) => r.name === "front, stream");
  const ws = rows.find((r) => r.name === "front, WebSocket");
  console.log(`  16 cameras through a front: WebSocket / stream: p50 ${(ws.p50 / stream.p50).toFixed(2)}, ` +
              `browser CPU ${(ws.cpu / stream.cpu).toFixed(2)}, images painted ` +
              `${(ws.painted / Math.max(1, stream.painted)).toFixed(2)}`);
}
{
  const push = rows.find((r) => r.name === "push, part in sight");
  const old = rows.find((r) => r.name === "before, part in sight");
  console.log(`  16 cameras, part in sight: push / before: browser CPU ${(push.cpu / old.cpu).toFixed(2)}; ` +
              `the ${push.inSight} tiles in sight painted ${push.paintedInSight} of the ${push.receivedInSight} ` +
              `images their cameras sent`);
}
clearTimeout(deadline);
process.exit(0);
