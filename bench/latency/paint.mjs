// The browser's end of the latency benchmark: opens camcast-recv's page of
// the first camera in headless Chromium and, on every animation frame, reads
// the latency stamp of the live image through a canvas. Each time a new
// stamp shows, it prints
// "paint SEQUENCE MS", MS being performance.timeOrigin + performance.now()
// (the machine's realtime clock, in milliseconds). "ready" once the page is
// loaded; when standard input ends, "refresh MS" (the median animation frame
// interval) and "end", then it exits.
//
// node paint.mjs URL CHROMIUM
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
// playwright-core as the browser test installs it.
const require = createRequire(join(here, "../../tests/http/browser/package.json"));
const { chromium } = require("playwright-core");

const [url, executablePath] = process.argv.slice(2);
const deadline = setTimeout(() => {
  console.error("paint.mjs: no end of input within 600 s");
  process.exit(1);
}, 600_000);

const browser = await chromium.launch({ executablePath, args: ["--no-sandbox"] });
const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
await page.exposeFunction("painted", (seq, ms) => console.log(`paint ${seq} ${ms.toFixed(3)}`));
// The receiver's page of the first camera, as soon as there is one.
let camera = null;
for (let i = 0; i < 300 && !camera; ++i) {
  try {
    const list = await (await fetch(new URL("cameras.json", url))).json();
    if (list.cameras && list.cameras.length) camera = list.cameras[0].page;
  } catch (e) {
    // not up yet
  }
  if (!camera) await new Promise((r) => setTimeout(r, 100));
}
if (!camera) {
  console.error("paint.mjs: no camera in cameras.json within 30 s");
  process.exit(1);
}
await page.goto(new URL(camera, url).href, { timeout: 15_000, waitUntil: "domcontentloaded" });
await page.evaluate(() => {
  // The same reading as vcam's stamp_read: 20 blocks of edge B in the top B
  // rows, mean luma of each block's middle half against 128.
  const BLOCKS = 20, BITS = 16;
  const img = document.getElementById("live");
  const canvas = document.createElement("canvas");
  const g = canvas.getContext("2d", { willReadFrequently: true });
  let last = -1;
  window.intervals = [];
  let previous = 0;
  function read() {
    const w = img.width, h = img.height;
    const edge = Math.floor(w / BLOCKS / 16) * 16;
    if (edge === 0 || edge > h) return -1;
    if (canvas.width !== w || canvas.height !== edge) {
      canvas.width = w;
      canvas.height = edge;
    }
    g.drawImage(img, 0, 0, w, edge, 0, 0, w, edge);
    const data = g.getImageData(0, 0, w, edge).data;
    const n = edge / 2, y0 = edge / 4;
    let bits = 0;
    for (let block = 0; block < BLOCKS; ++block) {
      const x0 = block * edge + edge / 4;
      let sum = 0;
      for (let y = y0; y < y0 + n; ++y) {
        for (let x = x0; x < x0 + n; ++x) {
          const i = (y * w + x) * 4;
          sum += Math.floor((299 * data[i] + 587 * data[i + 1] + 114 * data[i + 2]) / 1000);
        }
      }
      const black = Math.floor(sum / (n * n)) < 128;
      if (block >= 2 && block < 2 + BITS) {
        bits = bits * 2 + (black ? 1 : 0);
      } else {
        let ones = 0;
        for (let b = bits; b; b >>= 1) ones += b & 1;
        const want = block === 0 ? true : block === BLOCKS - 2 ? (ones & 1) === 1 : false;
        if (black !== want) return -1;
      }
    }
    return bits;
  }
  function frame(ts) {
    if (previous) window.intervals.push(ts - previous);
    previous = ts;
    const seq = read();
    if (seq >= 0 && seq !== last) {
      last = seq;
      window.painted(seq, performance.timeOrigin + performance.now());
    }
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
});
console.log("ready");

process.stdin.resume();
process.stdin.on("end", async () => {
  const refresh = await page.evaluate(() => {
    const v = window.intervals.slice().sort((a, b) => a - b);
    return v.length ? v[Math.floor(v.length / 2)] : 0;
  });
  console.log(`refresh ${refresh.toFixed(3)}`);
  await browser.close();
  clearTimeout(deadline);
  console.log("end");
  process.exit(0);
});
