// Opens camcast-recv's camera grid in headless Chromium with eight cameras,
// played by camcast-feeder from 127.0.0.10 ... 127.0.0.17 at eight sizes, and
// checks what a person would: every camera shown at its size and updating
// (which also shows that the tiles live within the browser's six connections
// per host), a camera that stops going grey, and a click opening the camera's
// own page.
//
// node grid_test.mjs RECV FEEDER CHROMIUM

import { chromium } from "playwright-core";
import { check, expect, shownColours, startFeeder, startReceiver, waitUntil } from "./checks.mjs";

const [recv, feeder, executablePath] = process.argv.slice(2);
if (!recv || !feeder || !executablePath) {
  console.error("usage: node grid_test.mjs RECV FEEDER CHROMIUM");
  process.exit(2);
}
const CAMERAS = 8;
const cams = Array.from({ length: CAMERAS }, (_, i) => ({
  id: `127.0.0.${10 + i}`,
  width: 160 + 16 * i,
  height: 120 + 12 * i,
  tcp: i % 4 === 3,  // two of them over TCP
}));

// Nothing here may run for ever.
const deadline = setTimeout(() => {
  console.error("not ok: the grid test did not finish within 150 s");
  process.exit(1);
}, 150_000);

const children = [];

// What each tile shows: its id, state, sequence and image sizes.
function tiles(page) {
  return page.evaluate(() => [...document.querySelectorAll("#grid .tile")].map((t) => {
    const img = t.querySelector(".view");
    return {
      id: t.dataset.id,
      online: t.classList.contains("online"),
      offline: t.classList.contains("offline"),
      sequence: t.dataset.sequence || "",
      natural: [img.width, img.height],
      shown: [img.clientWidth, img.clientHeight],
      caption: t.querySelector(".caption").textContent,
    };
  }));
}

function waitFor(page, what, fn, timeout) {
  return waitUntil(page, what, tiles, fn, timeout);
}

let passed = 0;
let failed = 0;
let browser;
try {
  const rx = await startReceiver(recv, ["--camera-timeout", "2"], children);
  const feeders = cams.map((c) => startFeeder(feeder, c, rx.port, 8, 120, children));
  browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-dev-shm-usage"] });
  const context = await browser.newContext({ viewport: { width: 1800, height: 1400 } });
  const page = await context.newPage();
  const base = `http://127.0.0.1:${rx.http}/`;

  const results = [
    await check("every camera in the grid at its own size", async () => {
      const response = await page.goto(base, { timeout: 15_000 });
      expect(response && response.status() === 200, `page answered ${response && response.status()}`);
      const shown = await waitFor(page, "not every camera showed at its size", (ts) =>
        ts.length === CAMERAS && cams.every((c) => {
          const t = ts.find((x) => x.id === c.id);
          return t && t.online && t.natural[0] === c.width && t.natural[1] === c.height;
        }), 20_000);
      for (const c of cams) {
        const t = shown.find((x) => x.id === c.id);
        expect(t.shown[0] === c.width && t.shown[1] === c.height, `${c.id} shown at ${t.shown}`);
        expect(t.caption.includes(`${c.width}\u00d7${c.height}`), `${c.id} caption "${t.caption}"`);
        expect(/ fps/.test(t.caption) && /dropped/.test(t.caption), `${c.id} caption "${t.caption}"`);
      }
    }),
    await check("a tile shows its picture on the tile's own background", async () => {
      // What the browser puts on the screen, not what the elements hold: a
      // background drawn over the picture, or lost, shows only here.
      const c = cams[0];
      const tile = `.tile[data-id="${c.id}"]`;
      // The middle of the picture's top-left eighth, in the tile's screenshot.
      const [x, y] = await page.evaluate((sel) => {
        const t = document.querySelector(sel).getBoundingClientRect();
        const v = document.querySelector(sel + " .view").getBoundingClientRect();
        return [Math.floor(v.left - t.left + v.width / 8), Math.floor(v.top - t.top + v.height / 8)];
      }, tile);
      const png = (await page.locator(tile).screenshot({ timeout: 10_000 })).toString("base64");
      const [edge, picture] = await page.evaluate(async ([data, x, y]) => {
        const bytes = Uint8Array.from(atob(data), (ch) => ch.charCodeAt(0));
        const shot = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
        const g = new OffscreenCanvas(shot.width, shot.height).getContext("2d");
        g.drawImage(shot, 0, 0);
        return [[2, 2], [x, y]].map(([px, py]) => [...g.getImageData(px, py, 1, 1).data.slice(0, 3)]);
      }, [png, x, y]);
      expect(edge.every((v) => Math.abs(v - 0x1c) <= 2), `the tile's edge shows ${edge}, not its background`);
      // camcast-feeder's corner there is red, green or blue at full strength.
      const full = picture.filter((v) => v > 215).length === 1 && picture.filter((v) => v < 40).length === 2;
      expect(full, `the tile shows ${picture} where its picture is red, green or blue`);
    }),
    await check("every tile keeps updating", async () => {
      const before = new Map((await tiles(page)).map((t) => [t.id, t.sequence]));
      await waitFor(page, "not every tile moved on", (ts) =>
        ts.length === CAMERAS && ts.every((t) => t.sequence !== "" && t.sequence !== before.get(t.id)), 10_000);
      // And the picture itself: the feeders' colours change with every image.
      const seen = new Map();
      for (let i = 0; i < 20; ++i) {
        const colours = await shownColours(page, "#grid .tile .view");
        for (const [id, colour] of colours) {
          if (!seen.has(id)) seen.set(id, new Set());
          seen.get(id).add(colour);
        }
        if ([...seen.values()].every((s) => s.size >= 2) && seen.size === CAMERAS) break;
        await page.waitForTimeout(150);
      }
      for (const c of cams) {
        const s = seen.get(c.id);
        expect(s && s.size >= 2, `${c.id} showed only ${s ? [...s] : "nothing"}`);
      }
    }),
    await check("a camera that stops goes grey, the others stay live", async () => {
      const stopped = cams[2];
      feeders[2].kill("SIGTERM");
      await waitFor(page, `${stopped.id} did not go offline`, (ts) => {
        const t = ts.find((x) => x.id === stopped.id);
        return t && t.offline && !t.online;
      }, 10_000);
      const ts = await tiles(page);
      for (const c of cams) {
        if (c === stopped) continue;
        const t = ts.find((x) => x.id === c.id);
        expect(t && t.online, `${c.id} is not online`);
      }
      const grey = await page.evaluate((id) =>
        getComputedStyle(document.querySelector(`.tile[data-id="${id}"] .view`)).filter, stopped.id);
      expect(/grayscale/.test(grey), `the stopped camera's image has filter "${grey}"`);
    }),
    await check("a click opens the camera's own page at full size", async () => {
      const target = cams[5];
      await page.click(`.tile[data-id="${target.id}"]`);
      await page.waitForURL(`${base}camera/${target.id}/`, { timeout: 10_000 });
      await page.waitForFunction(([w, h]) => {
        const img = document.getElementById("live");
        return img && img.width === w && img.height === h && img.clientWidth === w;
      }, [target.width, target.height], { timeout: 10_000 });
      await page.waitForFunction((id) => document.getElementById("name").textContent === id, target.id,
                                 { timeout: 10_000 });
    }),
  ];
  for (const r of results) r ? ++passed : ++failed;
  await context.close();
} catch (e) {
  console.log(`not ok: ${e && e.message ? e.message : e}`);
  ++failed;
} finally {
  if (browser) await browser.close();
  for (const c of children) c.kill("SIGTERM");
  clearTimeout(deadline);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
