// Opens camcast-recv's page of one camera in headless Chromium and checks
// what a person would: the live image at the frame's size, the picture
// changing, the stats changing, and the login when one is set; and that its
// reader of the stream finds every image however the bytes are split. The
// test server's images come from 127.0.0.1, so that is the camera.
//
// node view_test.mjs SERVER CHROMIUM   (SERVER: camcast-http-testserver)

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { check, expect, shownColours } from "./checks.mjs";

const [server, executablePath] = process.argv.slice(2);
if (!server || !executablePath) {
  console.error("usage: node view_test.mjs SERVER CHROMIUM");
  process.exit(2);
}
const WIDTH = 320;
const HEIGHT = 240;
const CAMERA = "/camera/127.0.0.1/";

// Nothing here may run for ever.
const deadline = setTimeout(() => {
  console.error("not ok: the browser test did not finish within 150 s");
  process.exit(1);
}, 150_000);

const dir = mkdtempSync(join(tmpdir(), "camcast-browser-"));
const children = [];

function startServer(extra) {
  return new Promise((resolve, reject) => {
    const child = spawn(server, ["--width", String(WIDTH), "--height", String(HEIGHT), "--fps", "8",
                                 "--seconds", "120", ...extra], { stdio: ["ignore", "pipe", "inherit"] });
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

// The colour of the live image (see shownColours).
async function shownColour(page) {
  return (await shownColours(page, "#live"))[0][1];
}

async function liveView(browser, port, credentials, shot) {
  const context = await browser.newContext(credentials ? { httpCredentials: credentials } : {});
  try {
    const page = await context.newPage();
    const response = await page.goto(`http://127.0.0.1:${port}${CAMERA}`, { timeout: 15_000 });
    expect(response && response.status() === 200, `page answered ${response && response.status()}`);

    await page.waitForFunction(
      ([w, h]) => {
        const img = document.getElementById("live");
        return img && img.width === w && img.height === h;
      },
      [WIDTH, HEIGHT], { timeout: 15_000 });
    const box = await page.evaluate(() => {
      const img = document.getElementById("live");
      return [img.clientWidth, img.clientHeight];
    });
    expect(box[0] === WIDTH && box[1] === HEIGHT, `image shown at ${box[0]}x${box[1]}`);

    // The picture itself moves on: the source cycles red, green, blue.
    const colours = new Set();
    for (let i = 0; i < 60 && colours.size < 2; ++i) {
      colours.add(await shownColour(page));
      await page.waitForTimeout(100);
    }
    expect(colours.size >= 2, `the shown image did not change (colours ${[...colours]})`);

    // The stats move on too.
    await page.waitForFunction(() => /^\d+$/.test(document.getElementById("images").textContent),
                               null, { timeout: 10_000 });
    const first = Number(await page.textContent("#images"));
    await page.waitForFunction((n) => Number(document.getElementById("images").textContent) > n,
                               first, { timeout: 10_000 });
    const size = await page.textContent("#size");
    expect(size === `${WIDTH} \u00d7 ${HEIGHT}`, `size shown as "${size}"`);
    const rows = await page.locator("#senders tr").count();
    expect(rows === 1, `${rows} sender rows`);
    await page.screenshot({ path: shot });
  } finally {
    await context.close();
  }
}

// Runs in the page: hands the page's stream reader (readParts) made-up
// streams, their bytes split in many ways, and returns what it got wrong.
async function cutEverywhere() {
  const enc = new TextEncoder();
  const image = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 255);
  // Images that hold what a reader might take for the end of a part.
  const sent = [
    image(20000, 1),
    enc.encode("\r\n\r\n--frame\r\nContent-Length: 3\r\n\r\nabc"),
    new Uint8Array(0),
    image(1, 7),
    image(70000, 3),
  ];
  const stamp = (i) => `1700000000.${String(i).padStart(6, "0")}`;
  const parts = sent.map((b, i) => [enc.encode(`--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${b.length}\r\n` +
                                               `X-Timestamp: ${stamp(i)}\r\n\r\n`), b, enc.encode("\r\n")]).flat();
  const whole = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  parts.reduce((at, p) => (whole.set(p, at), at + p.length), 0);
  const cut = (sizes) => {
    const out = [];
    for (let at = 0, i = 0; at < whole.length; ++i) {
      const n = sizes[i % sizes.length];
      out.push(whole.subarray(at, at + n));
      at += n;
    }
    return out;
  };
  const splits = {
    "one chunk": [whole],
    "a byte at a time": cut([1]),
    "7 bytes at a time": cut([7]),
    "around the blank lines": cut([40, 2, 1, 3, 20001]),
    "empty chunks between": cut([0, 5000, 0, 3]),
    "64 KiB at a time": cut([65536]),
  };
  const realFetch = window.fetch;
  const fake = (chunks, type = "multipart/x-mixed-replace;boundary=frame") => (url, init) => {
    if (!String(url).endsWith("/made-up.mjpg")) return realFetch(url, init);
    const body = new ReadableStream({ start(c) { for (const ch of chunks) c.enqueue(ch.slice()); c.close(); } });
    return Promise.resolve(new Response(body, { headers: { "Content-Type": type } }));
  };
  const problems = [];
  try {
    for (const [name, chunks] of Object.entries(splits)) {
      window.fetch = fake(chunks);
      const got = [];
      await readParts("made-up.mjpg", (headers, bytes) => got.push([headers, bytes.slice()]));
      if (got.length !== sent.length) { problems.push(`${name}: ${got.length} parts`); continue; }
      got.forEach(([headers, bytes], i) => {
        const same = bytes.length === sent[i].length && bytes.every((b, k) => b === sent[i][k]);
        if (!same) problems.push(`${name}: part ${i} has ${bytes.length} bytes, not the ${sent[i].length} sent`);
        if (headers.get("x-timestamp") !== stamp(i)) problems.push(`${name}: part ${i} X-Timestamp ${headers.get("x-timestamp")}`);
      });
    }
    // A stream that cannot be read as one is refused, not half read.
    const refused = {
      "no Content-Length": [enc.encode("--frame\r\nContent-Type: image/jpeg\r\n\r\nabc")],
      "a header without end": [enc.encode("--frame\r\nX-Padding: " + "x".repeat(9000))],
      "a Content-Length that is no length": [enc.encode("--frame\r\nContent-Length: -4\r\n\r\n")],
    };
    for (const [name, chunks] of Object.entries(refused)) {
      window.fetch = fake(chunks);
      const outcome = await readParts("made-up.mjpg", () => {}).then(() => "read", (e) => "refused: " + e.message);
      if (!outcome.startsWith("refused")) problems.push(`${name}: ${outcome}`);
    }
    window.fetch = fake([whole], "image/jpeg");
    const outcome = await readParts("made-up.mjpg", () => {}).then(() => "read", () => "refused");
    if (outcome !== "refused") problems.push("a single image taken for a stream");
  } finally {
    window.fetch = realFetch;
  }
  return problems;
}

let passed = 0;
let failed = 0;
let browser;
try {
  browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-dev-shm-usage"] });
  const open = await startServer([]);
  const credsFile = join(dir, "credentials");
  writeFileSync(credsFile, "viewer:pa55 word\n");
  const locked = await startServer(["--credentials", credsFile]);
  // Three images (red, green, blue), then silence.
  const still = await startServer(["--fps", "20", "--images", "3"]);

  const results = [
    await check("live image at the frame's size, changing, with changing stats",
                () => liveView(browser, open, null, join(dir, "open.png"))),
    // A headless browser has no login dialog to show, so ask as it would.
    await check("without a login the page is refused", async () => {
      const context = await browser.newContext();
      try {
        for (const path of ["/", CAMERA, "/stats.json", "/cameras.json", "/snapshot.jpg"]) {
          const r = await context.request.get(`http://127.0.0.1:${locked}${path}`, { timeout: 15_000 });
          expect(r.status() === 401, `${path} answered ${r.status()}`);
          expect(/^Basic realm=/.test(r.headers()["www-authenticate"] || ""), `${path}: no Basic challenge`);
        }
      } finally {
        await context.close();
      }
    }),
    await check("with the login the live view works",
                () => liveView(browser, locked, { username: "viewer", password: "pa55 word" },
                               join(dir, "login.png"))),
    // Chromium shows a part only once the next part's headers are in: the
    // newest image must show although no later image ever comes.
    await check("the newest image shows without a later one", async () => {
      const context = await browser.newContext();
      try {
        const page = await context.newPage();
        await new Promise((r) => setTimeout(r, 500));  // all three are out before the page asks
        await page.goto(`http://127.0.0.1:${still}${CAMERA}`, { timeout: 15_000 });
        await page.waitForFunction((w) => document.getElementById("live").width === w, WIDTH,
                                   { timeout: 10_000 });
        const colour = await shownColour(page);
        expect(colour === "001", `shown colour ${colour}, not the blue of the third image`);
      } finally {
        await context.close();
      }
    }),
    // The network cuts a stream wherever it likes: the page must find the
    // same images however the bytes come in.
    await check("the stream's parts are cut alike wherever its bytes are split", async () => {
      const context = await browser.newContext();
      try {
        const page = await context.newPage();
        await page.goto(`http://127.0.0.1:${open}${CAMERA}`, { timeout: 15_000 });
        const problems = await page.evaluate(cutEverywhere);
        expect(problems.length === 0, problems.join("; "));
      } finally {
        await context.close();
      }
    }),
  ];
  for (const r of results) r ? ++passed : ++failed;
  if (process.env.CAMCAST_KEEP_SCREENSHOTS) console.log(`screenshots in ${dir}`);
} catch (e) {
  console.log(`not ok: ${e && e.message ? e.message : e}`);
  ++failed;
} finally {
  if (browser) await browser.close();
  for (const c of children) c.kill("SIGTERM");
  if (!process.env.CAMCAST_KEEP_SCREENSHOTS) rmSync(dir, { recursive: true, force: true });
  clearTimeout(deadline);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
