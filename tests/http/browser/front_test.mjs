// A viewer behind the front (haproxy before two camcast-recv fed by one
// multicast group) watches the camera grid and the camera's own page while
// the receiver that serves them is killed. Each page must show new images
// again within 2 s without a reload, and snapshots through the front must
// keep coming throughout. Run by tests/scale/front_test.py, which makes the
// namespace, the receivers and haproxy, and talks to this script over
// stdin/stdout: this script prints "ready" once both pages show live
// images; it is answered "kill PID" when the second receiver is up, kills
// that one, measures, and prints "ok: ..." / "not ok: ..." lines.
//
// node front_test.mjs FRONT_URL CAMERA_ID CHROMIUM

import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { check, expect, shownDigest } from "./checks.mjs";

const [front, cameraId, executablePath] = process.argv.slice(2);
if (!front || !cameraId || !executablePath) {
  console.error("usage: node front_test.mjs FRONT_URL CAMERA_ID CHROMIUM");
  process.exit(2);
}
const RECOVERY_MS = 2000;

const deadline = setTimeout(() => {
  console.log("not ok: the front test did not finish within 100 s");
  process.exit(1);
}, 100_000);

const lines = createInterface({ input: process.stdin });
const nextLine = () => new Promise((resolve) => lines.once("line", resolve));

// Watches the image of each page and notes every time it changes.
function watch(page, selector) {
  const w = { changes: [], last: "", stop: false };
  w.done = (async () => {
    while (!w.stop) {
      const now = Date.now();
      let s = "";
      try { s = await shownDigest(page, selector); } catch (e) { /* a page in the middle of a change */ }
      if (s && s !== w.last) {
        w.changes.push(now);
        w.last = s;
      }
      await new Promise((r) => setTimeout(r, 40));
    }
  })();
  return w;
}

let passed = 0;
let failed = 0;
let browser;
try {
  browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-dev-shm-usage"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const grid = await context.newPage();
  const one = await context.newPage();
  const reloads = { grid: 0, one: 0 };
  grid.on("load", () => ++reloads.grid);
  one.on("load", () => ++reloads.one);
  await grid.goto(front, { timeout: 15_000 });
  await one.goto(`${front}camera/${encodeURIComponent(cameraId)}/`, { timeout: 15_000 });
  const tile = `#grid .tile[data-id="${cameraId}"] .view`;
  const watches = { grid: watch(grid, tile), one: watch(one, "#live") };

  const live = await check("both pages show live images through the front", async () => {
    const end = Date.now() + 15_000;
    while (Date.now() < end && !Object.values(watches).every((w) => w.changes.length >= 3))
      await new Promise((r) => setTimeout(r, 100));
    for (const [name, w] of Object.entries(watches))
      expect(w.changes.length >= 3, `the ${name} page changed ${w.changes.length} times in 15 s`);
  });
  live ? ++passed : ++failed;

  console.log("ready");
  const order = (await nextLine()).trim().split(" ");
  expect(order[0] === "kill" && Number(order[1]) > 0, `unexpected order "${order.join(" ")}"`);

  // Snapshots through the front, every 100 ms, while the receiver goes.
  const snapshots = { ok: 0, bad: [] };
  let snapping = true;
  const snapper = (async () => {
    while (snapping) {
      try {
        const r = await fetch(`${front}snapshot.jpg`, { cache: "no-store" });
        const b = Buffer.from(await r.arrayBuffer());
        if (r.status === 200 && b[0] === 0xff && b[1] === 0xd8) ++snapshots.ok;
        else snapshots.bad.push(`HTTP ${r.status}, ${b.length} bytes`);
      } catch (e) {
        snapshots.bad.push(String(e.message || e));
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  await new Promise((r) => setTimeout(r, 500));
  const killed = Date.now();
  process.kill(Number(order[1]), "SIGKILL");
  await new Promise((r) => setTimeout(r, RECOVERY_MS + 1500));
  snapping = false;
  await snapper;
  for (const w of Object.values(watches)) w.stop = true;
  await Promise.all(Object.values(watches).map((w) => w.done));

  for (const [name, w] of Object.entries(watches)) {
    const ok = await check(`the ${name} page shows new images within 2 s of the kill, without a reload`,
                           async () => {
      // Images shown after the receiver went: the first one more than 300 ms
      // later can only have come from the other receiver.
      const after = w.changes.filter((t) => t > killed + 300);
      expect(after.length > 0, `no new image in ${RECOVERY_MS + 1500} ms after the kill`);
      const back = after[0] - killed;
      console.log(`# ${name}: new images ${back} ms after the kill; ${after.length} changes after it`);
      expect(back <= RECOVERY_MS, `the first new image came ${back} ms after the kill`);
      expect(after.length >= 3, `only ${after.length} new images after the kill`);
      expect(reloads[name] === 1, `the page was loaded ${reloads[name]} times`);
    });
    ok ? ++passed : ++failed;
  }
  const snapOk = await check("snapshots through the front keep working while a receiver dies", async () => {
    expect(snapshots.bad.length === 0, `${snapshots.bad.length} failed: ${snapshots.bad.slice(0, 3).join("; ")}`);
    expect(snapshots.ok >= 20, `only ${snapshots.ok} snapshots`);
  });
  snapOk ? ++passed : ++failed;
  await context.close();
} catch (e) {
  console.log(`not ok: ${e && e.message ? e.message : e}`);
  ++failed;
} finally {
  if (browser) await browser.close();
  clearTimeout(deadline);
  lines.close();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
