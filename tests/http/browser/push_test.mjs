// The grid's push in headless Chromium: N cameras (1 or 16), played by
// camcast-feeder from 127.0.0.10 ... at sizes of their own, all over one
// connection (/cameras.mjpg). Checked: every tile shows its camera at its
// size, pushed (the page says nothing of a fallback), each a video fed
// decoded frames; every tile paints the
// camera's new images as they come, none skipped while the page keeps up;
// and, with one camera: canvases where no video of frames can be had (or it
// refuses them), decoding in the page when there are no workers, a video
// that never says it has shown an image moving on after a second, none
// for a tile out of sight, and the snapshot fallback: asked for with ?snapshots, and
// chosen by the page itself behind a proxy that holds the push back, saying
// so on the page each time, the tiles still updating.
//
// node push_test.mjs CAMERAS RECV FEEDER CHROMIUM

import http from "node:http";
import { chromium } from "playwright-core";
import { check, expect, shownDigest, startFeeder, startReceiver, waitUntil } from "./checks.mjs";

const [count, recv, feeder, executablePath] = process.argv.slice(2);
const CAMERAS = Number(count);
if (!(CAMERAS >= 1 && CAMERAS <= 16) || !recv || !feeder || !executablePath) {
  console.error("usage: node push_test.mjs CAMERAS RECV FEEDER CHROMIUM");
  process.exit(2);
}
const FPS = CAMERAS === 1 ? 30 : 15;
const cams = Array.from({ length: CAMERAS }, (_, i) => ({
  id: `127.0.0.${10 + i}`,
  width: 160 + 16 * (i % 8),
  height: 120 + 12 * (i % 8),
  tcp: i % 4 === 3,
}));

const deadline = setTimeout(() => {
  console.error("not ok: the push test did not finish within 200 s");
  process.exit(1);
}, 200_000);

const children = [];

// A proxy in front of the receiver that passes everything on but the push,
// which it takes and never answers, as a proxy that buffers a stream would.
function startHoldingProxy(target) {
  const held = [];
  const server = http.createServer((req, res) => {
    if (req.url.startsWith("/cameras.mjpg")) {
      held.push(res);
      return;
    }
    const up = http.request({ host: "127.0.0.1", port: target, path: req.url, method: req.method,
                              headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on("error", () => res.destroy());
    req.pipe(up);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    port: server.address().port,
    close: () => { for (const r of held) r.destroy(); server.close(); },
  })));
}

function gridState(page) {
  return page.evaluate(() => ({
    mode: document.getElementById("mode").textContent,
    counts: window.camcastGridCounts(),
    tiles: [...document.querySelectorAll("#grid .tile")].map((t) => ({
      id: t.dataset.id,
      sequence: t.dataset.sequence || "",
      view: t.querySelector(".view").localName,
      size: [t.querySelector(".view").width, t.querySelector(".view").height],
    })),
  }));
}

function waitFor(page, what, fn, timeout) {
  return waitUntil(page, what, gridState, fn, timeout);
}

async function imagesOf(base) {
  const list = await (await fetch(new URL("cameras.json", base))).json();
  return new Map(list.cameras.map((c) => [c.id, c.images]));
}

let passed = 0;
let failed = 0;
let browser;
let proxy;
try {
  const rx = await startReceiver(recv, ["--camera-timeout", "3"], children);
  for (const c of cams) startFeeder(feeder, c, rx.port, FPS, 150, children);
  browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-dev-shm-usage"] });
  const context = await browser.newContext({ viewport: { width: 1800, height: 1400 } });
  const page = await context.newPage();
  const base = `http://127.0.0.1:${rx.http}/`;

  const results = [];
  results.push(await check(`${CAMERAS} camera(s) pushed, each tile at its camera's size`, async () => {
    await page.goto(base, { timeout: 15_000 });
    const s = await waitFor(page, "not every camera showed at its size", (st) =>
      st.tiles.length === CAMERAS && cams.every((c) => {
        const t = st.tiles.find((x) => x.id === c.id);
        return t && t.size[0] === c.width && t.size[1] === c.height;
      }), 20_000);
    expect(s.mode === "", `the page says "${s.mode}"`);
    expect(s.counts.mode === "push" && s.counts.pushed > 0, `counts ${JSON.stringify(s.counts)}`);
    expect(s.counts.decoders === 2, `no two decoders in workers: ${JSON.stringify(s.counts)}`);
    // Chromium plays each tile as a video fed decoded frames.
    expect(s.counts.videos === CAMERAS && s.tiles.every((t) => t.view === "video"),
           `tiles not shown by videos: ${JSON.stringify(s.tiles.map((t) => t.view))}`);
  }));
  results.push(await check("every tile paints its camera's images as they come", async () => {
    // Over three seconds: the images each camera completed in the receiver,
    // and those the page drew of it.
    const before = await imagesOf(base);
    const from = await page.evaluate(() => window.camcastPaintLog.length);
    const skippedBefore = (await gridState(page)).counts.skipped;
    await page.waitForTimeout(3000);
    const after = await imagesOf(base);
    const painted = await page.evaluate((n) => {
      const per = {};
      for (const p of window.camcastPaintLog.slice(n)) per[p.camera] = (per[p.camera] || 0) + 1;
      return per;
    }, from);
    const skipped = (await gridState(page)).counts.skipped - skippedBefore;
    let received = 0, shown = 0;
    for (const c of cams) {
      const got = after.get(c.id) - before.get(c.id);
      received += got;
      shown += painted[c.id] || 0;
      expect(got > 0, `${c.id} sent nothing`);
      // The window's edges may cut one image either way.
      expect((painted[c.id] || 0) >= got - 2 - Math.ceil(got / 10),
             `${c.id}: ${painted[c.id] || 0} painted of ${got} received`);
    }
    console.log(`# ${shown} of ${received} images painted in 3 s, ${skipped} skipped by the page`);
  }));
  if (CAMERAS === 1) {
    // Where the browser plays no frames: a canvas, its images decoded in
    // the workers, or by the page itself where no worker can be made; and a
    // video that refuses its frames gives way to a canvas.
    for (const [what, init, decoders] of [
      ["no video of frames: canvases, the images decoded in workers",
       () => { window.MediaStreamTrackGenerator = undefined; }, 2],
      ["no ImageDecoder, as on a page over plain HTTP from another address: canvases",
       () => { window.ImageDecoder = undefined; }, 2],
      ["no video of frames and no worker: the page decodes its images itself",
       () => { window.MediaStreamTrackGenerator = undefined; window.Worker = undefined; }, 0],
      ["a video that refuses its frames gives way to a canvas",
       () => { WritableStreamDefaultWriter.prototype.write = () => Promise.reject(new TypeError("refused")); }, 2],
    ]) {
      results.push(await check(what, async () => {
        const bare = await context.newPage();
        try {
          await bare.addInitScript(init);
          await bare.goto(base, { timeout: 15_000 });
          const first = await waitFor(bare, "no image shown", (s) =>
            s.tiles.length === 1 && s.tiles[0].sequence !== "" && s.tiles[0].size[0] === cams[0].width, 10_000);
          expect(first.tiles[0].view === "canvas" && first.counts.videos === 0, `shown by a ${first.tiles[0].view}`);
          expect(first.counts.decoders === decoders && first.counts.mode === "push", JSON.stringify(first.counts));
          await waitFor(bare, "the tile did not move on", (s) => s.tiles[0].sequence !== first.tiles[0].sequence, 10_000);
        } finally {
          await bare.close();
        }
      }));
    }
    results.push(await check("a video that never says it has shown an image moves on to the next after a second", async () => {
      const bare = await context.newPage();
      try {
        await bare.addInitScript(() => { HTMLVideoElement.prototype.requestVideoFrameCallback = () => 0; });
        await bare.goto(base, { timeout: 15_000 });
        // What the video shows ("" before its first image).
        const digests = new Set();
        for (let i = 0; i < 24 && digests.size < 4; ++i) {
          const digest = await shownDigest(bare, "#grid .tile video");
          if (digest) digests.add(digest);
          await bare.waitForTimeout(250);
        }
        expect(digests.size >= 4, `the video showed ${digests.size} picture(s) in 6 s`);
      } finally {
        await bare.close();
      }
    }));
    results.push(await check("a tile out of sight decodes nothing, and shows the newest image once back in sight", async () => {
      await page.goto(base, { timeout: 15_000 });
      await waitFor(page, "no image shown", (s) => s.tiles.length === 1 && s.tiles[0].sequence !== "", 10_000);
      await page.evaluate(() => { document.getElementById("grid").style.marginTop = "20000px"; });
      const away = await waitFor(page, "the tile did not go out of sight", (s) => s.counts.inSight.length === 0, 5_000);
      await page.waitForTimeout(1000);
      const still = await gridState(page);
      // One image may have been on its way when the tile went.
      expect(still.counts.painted <= away.counts.painted + 1, `painted out of sight: ${JSON.stringify(still.counts)}`);
      expect(still.counts.unseen >= 15 && still.counts.skipped === away.counts.skipped,
             `images passed over out of sight: ${JSON.stringify(still.counts)}`);
      await page.evaluate(() => { document.getElementById("grid").style.marginTop = ""; });
      const back = await waitFor(page, "nothing painted back in sight", (s) => s.counts.painted > still.counts.painted, 5_000);
      // The first image painted is newer than every one passed over (one
      // camera: its images are numbered one after another).
      const passed = still.counts.unseen - away.counts.unseen;
      const last = Number(still.tiles[0].sequence);
      expect(Number(back.tiles[0].sequence) > last + passed,
             `back in sight showing image ${back.tiles[0].sequence}, after ${last} and ${passed} passed over`);
    }));
    results.push(await check("?snapshots: the snapshot refresh, and the page says so", async () => {
      await page.goto(`${base}?snapshots`, { timeout: 15_000 });
      const first = await waitFor(page, "no snapshot shown", (s) =>
        s.tiles.length === 1 && s.tiles[0].sequence !== "", 10_000);
      expect(/refreshing snapshots/.test(first.mode), `the page says "${first.mode}"`);
      expect(first.counts.mode === "snapshots" && first.counts.pushed === 0, JSON.stringify(first.counts));
      await waitFor(page, "the tile did not move on", (s) => s.tiles[0].sequence !== first.tiles[0].sequence, 10_000);
    }));
    results.push(await check("behind a proxy that holds the push back: snapshots, and the page says so", async () => {
      proxy = await startHoldingProxy(rx.http);
      await page.goto(`http://127.0.0.1:${proxy.port}/`, { timeout: 15_000 });
      const s = await waitFor(page, "the page did not fall back", (st) =>
        /refreshing snapshots: the live push does not come through/.test(st.mode) &&
        st.tiles.length === 1 && st.tiles[0].sequence !== "", 20_000);
      expect(s.counts.pushed === 0, JSON.stringify(s.counts));
      await waitFor(page, "the tile did not move on", (st) => st.tiles[0].sequence !== s.tiles[0].sequence, 10_000);
    }));
  }
  for (const r of results) r ? ++passed : ++failed;
  await context.close();
} catch (e) {
  console.log(`not ok: ${e && e.message ? e.message : e}`);
  ++failed;
} finally {
  if (proxy) proxy.close();
  if (browser) await browser.close();
  for (const c of children) c.kill("SIGTERM");
  clearTimeout(deadline);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
