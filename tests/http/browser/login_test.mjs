// Both pages opened with the login in the address, as many users and tools
// pass one: http://viewer:PASSWORD@127.0.0.1:PORT/... . fetch() refuses URLs
// that carry a login, so the pages must build theirs without it. Checked in
// headless Chromium (playwright-core) and in Firefox ESR (over its WebDriver
// BiDi protocol, firefox.mjs): the grid shows the camera, pushed, and keeps
// updating; the camera's page shows the live image and its statistics; no
// error on either.
//
// node --experimental-websocket login_test.mjs SERVER CHROMIUM
//   (SERVER: camcast-http-testserver; Firefox is firefox-esr or firefox on PATH)

import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { check, expect } from "./checks.mjs";
import { launchFirefox } from "./firefox.mjs";

const [server, executablePath] = process.argv.slice(2);
if (!server || !executablePath) {
  console.error("usage: node login_test.mjs SERVER CHROMIUM");
  process.exit(2);
}
const WIDTH = 320;
const HEIGHT = 240;
const LOGIN = "viewer:pa55%word";  // as the file holds it
const USERINFO = "viewer:pa55%25word";  // as an address carries it

const deadline = setTimeout(() => {
  console.error("not ok: the login test did not finish within 200 s");
  process.exit(1);
}, 200_000);

const dir = mkdtempSync(join(tmpdir(), `camcast-login-${process.pid}-`));
const children = [];

function startServer() {
  const credentials = join(dir, "credentials");
  writeFileSync(credentials, LOGIN + "\n", { mode: 0o600 });
  return new Promise((resolve, reject) => {
    const child = spawn(server, ["--width", String(WIDTH), "--height", String(HEIGHT), "--fps", "10",
                                 "--seconds", "180", "--credentials", credentials],
                        { stdio: ["ignore", "pipe", "inherit"] });
    children.push(child);
    let out = "";
    const timer = setTimeout(() => reject(new Error("the test server reported no port in 10 s")), 10_000);
    child.on("exit", (code) => reject(new Error(`the test server ended early with status ${code}`)));
    child.stdout.on("data", (d) => {
      out += d;
      const m = /^port (\d+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  });
}

// What the grid shows: the camera count, the mode line, errors, each tile's
// size and last sequence, and the decoders it made in workers.
const GRID_STATE = `(() => ({
  count: document.getElementById("count").textContent,
  decoders: window.camcastGridCounts ? window.camcastGridCounts().decoders : -1,
  mode: document.getElementById("mode").textContent,
  error: document.getElementById("error").textContent,
  tiles: [...document.querySelectorAll("#grid .tile")].map((t) => ({
    id: t.dataset.id, sequence: t.dataset.sequence || "",
    size: [t.querySelector(".view").width, t.querySelector(".view").height] })),
}))()`;
const CAMERA_STATE = `(() => ({
  images: document.getElementById("images").textContent,
  error: document.getElementById("error").textContent,
  size: [document.getElementById("live").width, document.getElementById("live").height],
  sequence: document.getElementById("live").dataset.sequence || "",
}))()`;

// One browser's checks, through evaluate(expression) and goto(url).
async function pagesWork(name, b, port) {
  const base = `http://${USERINFO}@127.0.0.1:${port}`;
  const results = [];
  results.push(await check(`${name}: the grid with the login in the address`, async () => {
    await b.goto(`${base}/`);
    const first = await b.waitFor(`(() => { const s = ${GRID_STATE};
        return s.tiles.length === 1 && s.tiles[0].size[0] === ${WIDTH} && s.tiles[0].size[1] === ${HEIGHT} &&
               s.tiles[0].sequence !== "" && s.count.startsWith("1 camera") ? s : null; })()`,
                                  "the grid showed no camera", 15_000);
    expect(first.error === "", `the grid says "${first.error}"`);
    expect(first.mode === "", `the grid fell back: "${first.mode}"`);
    expect(first.decoders === 2, `the grid made ${first.decoders} decoders in workers, not 2`);
    await b.waitFor(`(() => { const s = ${GRID_STATE}; return s.tiles[0].sequence !== ${JSON.stringify(first.tiles[0].sequence)}; })()`,
                    "the tile did not move on", 10_000);
  }));
  results.push(await check(`${name}: the camera's page with the login in the address`, async () => {
    await b.goto(`${base}/camera/127.0.0.1/`);
    const first = await b.waitFor(`(() => { const s = ${CAMERA_STATE};
        return s.size[0] === ${WIDTH} && s.size[1] === ${HEIGHT} && /^\\d+$/.test(s.images) ? s : null; })()`,
                                  "the camera's page showed no image or no statistics", 15_000);
    expect(first.error === "", `the page says "${first.error}"`);
    await b.waitFor(`(() => { const s = ${CAMERA_STATE};
        return s.images !== ${JSON.stringify(first.images)} && s.sequence !== ${JSON.stringify(first.sequence)}; })()`,
                    "the image or the statistics did not move on", 10_000);
  }));
  return results;
}

let passed = 0;
let failed = 0;
let skipped = false;
let browser;
let firefox;
try {
  const port = await startServer();

  browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-dev-shm-usage"] });
  const page = await (await browser.newContext()).newPage();
  const chrome = {
    goto: (url) => page.goto(url, { timeout: 15_000 }),
    waitFor: async (expression, what, timeout) => {
      try {
        return await (await page.waitForFunction(expression, null, { timeout, polling: 200 })).jsonValue();
      } catch (e) {
        throw new Error(`${what}: ${e.message.split("\n")[0]}`);
      }
    },
  };
  for (const r of await pagesWork("Chromium", chrome, port)) r ? ++passed : ++failed;
  await browser.close();
  browser = null;

  let ff = "";
  for (const name of ["firefox-esr", "firefox"]) {
    try {
      ff = execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch (e) { /* not there */ }
    if (ff) break;
  }
  if (!ff) {
    console.log("SKIP: Firefox: no firefox-esr on PATH (Debian package firefox-esr)");
    skipped = true;
  } else {
    firefox = await launchFirefox(ff);
    for (const r of await pagesWork("Firefox", firefox, port)) r ? ++passed : ++failed;
  }
} catch (e) {
  console.log(`not ok: ${e && e.message ? e.message : e}`);
  ++failed;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (firefox) await firefox.close().catch(() => {});
  for (const c of children) c.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
  clearTimeout(deadline);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed !== 0 ? 1 : skipped ? 77 : 0);
