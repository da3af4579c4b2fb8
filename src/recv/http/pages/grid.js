"use strict";
// Every camera's new images come over one connection, cameras.mjpg, as they
// are published. Where that cannot be had (a proxy that does not pass the
// stream on), each tile fetches its camera's snapshot again once the last
// one is in instead, and the page says so.
const grid = document.getElementById("grid");
const tiles = new Map();  // id -> tile state
const forceSnapshots = new URLSearchParams(location.search).has("snapshots");
let mode = "push";        // or "snapshots"
let pushed = 0;           // images the push has brought

function text(el, s) { el.textContent = String(s); }

// Tiles out of sight (the grid scrolled, or taller than the window) decode
// none of their images until they come into sight again (a margin ahead, so
// that scrolling shows them at once).
const sight = typeof IntersectionObserver === "function"
  ? new IntersectionObserver((entries) => {
      for (const e of entries) {
        const t = tiles.get(e.target.dataset.id);
        if (t) t.painter.show(e.isIntersecting);
      }
    }, { rootMargin: "200px" })
  : null;

function makeTile(cam) {
  const a = document.createElement("a");
  a.className = "tile";
  a.dataset.id = cam.id;
  a.href = "camera/" + encodeURIComponent(cam.id) + "/";
  const cap = document.createElement("div");
  cap.className = "caption";
  const name = document.createElement("b");
  name.className = "name";
  text(name, cam.id);
  const size = document.createElement("span");
  size.className = "size";
  const fps = document.createElement("span");
  fps.className = "fps";
  const drops = document.createElement("span");
  drops.className = "drops";
  const state = document.createElement("span");
  state.className = "state";
  cap.append(name, size, fps, drops, state);
  const t = { cam, a, name, size, fps, drops, state, sequence: "", timer: 0, busy: false, gone: false };
  t.painter = tilePainter((headers, at) => {
    const sequence = headers.get("x-camcast-sequence") || "";
    t.a.dataset.sequence = sequence;
    const size = t.painter.width + "\u00d7" + t.painter.height;
    if (t.size.textContent !== size) text(t.size, size);  // a change of text costs a layout
    notePaint(t.cam.id, headers, at);
  });
  const view = t.painter.view;
  view.classList.add("view");
  view.setAttribute("role", "img");
  view.setAttribute("aria-label", "camera " + cam.id);
  a.append(view, cap);
  grid.appendChild(a);
  if (sight) sight.observe(a);
  return t;
}

function tileFor(id) {
  let t = tiles.get(id);
  if (!t) {
    t = makeTile({ id, online: true });
    tiles.set(id, t);
  }
  return t;
}

// --- the push -------------------------------------------------------------

let pushAbort = null;
async function push() {
  const abort = new AbortController();
  pushAbort = abort;
  let parts = 0;
  // No image within 5 s while a camera is online: something between here and
  // the receiver holds the stream back.
  const watchdog = setTimeout(() => {
    if (parts === 0 && [...tiles.values()].some((t) => t.cam.online)) abort.abort();
  }, 5000);
  try {
    await readParts("cameras.mjpg", (headers, bytes) => {
      const id = headers.get("x-camcast-camera");
      if (!id) return;
      if (++parts === 1 && mode !== "push") usePush();
      ++pushed;
      const t = tileFor(id);
      t.sequence = headers.get("x-camcast-sequence") || "";
      if (mode === "push") t.painter.offer(bytes, headers);
    }, abort.signal);
  } catch (e) {
    // told below
  }
  clearTimeout(watchdog);
  if (parts === 0) {
    // Never carried an image: snapshots instead, and a new try now and then.
    useSnapshots("the live push does not come through (a proxy that buffers or refuses it?)");
    setTimeout(push, 30000);
  } else {
    // The receiver restarted, the network dropped or, behind a front that
    // fails over, the receiver that served it went: again, soon.
    setTimeout(push, 250);
  }
}

function usePush() {
  mode = "push";
  const el = document.getElementById("mode");
  el.className = "";
  text(el, "");
  for (const t of tiles.values()) clearTimeout(t.timer), t.timer = 0;
}

function useSnapshots(why) {
  const first = mode !== "snapshots";
  mode = "snapshots";
  const el = document.getElementById("mode");
  el.className = "fallback";
  text(el, "refreshing snapshots: " + why);
  if (first) for (const t of tiles.values()) if (t.cam.online && !t.busy && !t.timer) refresh(t);
}

// --- the fallback: snapshots ----------------------------------------------

// One tile's refresh loop: the next snapshot once the last one is in, no
// faster than the camera sends.
async function refresh(t) {
  t.timer = 0;
  if (t.gone || t.busy || mode !== "snapshots") return;
  if (!t.cam.online && t.sequence !== "") return;  // poll() starts it again when the camera is back
  t.busy = true;
  const started = performance.now();
  let wait = 1000;
  try {
    const r = await fetch(plainUrl(t.cam.snapshot || ("camera/" + encodeURIComponent(t.cam.id) + "/snapshot.jpg")),
                          { cache: "no-store" });
    if (r.ok) {
      const sequence = r.headers.get("X-Camcast-Sequence") || "";
      const bytes = new Uint8Array(await r.arrayBuffer());
      if (sequence !== t.sequence && !t.gone) {
        t.sequence = sequence;
        const headers = new Map([["x-camcast-sequence", sequence], ["x-camcast-camera", t.cam.id],
                                 ["x-timestamp", r.headers.get("X-Timestamp") || ""]]);
        t.painter.offer(bytes, headers);
      }
      const fps = Math.min(Math.max(t.cam.fps || 0, 1), 30);
      wait = Math.max(0, 1000 / fps - (performance.now() - started));
    }
  } catch (e) {
    wait = 1000;
  }
  t.busy = false;
  if (!t.gone && !t.timer && mode === "snapshots") t.timer = setTimeout(() => refresh(t), wait);
}

// --- the cameras ----------------------------------------------------------

function update(t, cam) {
  const wasOnline = t.cam.online;
  t.cam = cam;
  t.a.classList.toggle("offline", !cam.online);
  t.a.classList.toggle("online", !!cam.online);
  text(t.name, cam.id);
  if (!t.painter.width) text(t.size, (cam.width && cam.height) ? cam.width + "\u00d7" + cam.height : "-");
  text(t.fps, (typeof cam.fps === "number" ? cam.fps.toFixed(1) : "-") + " fps");
  text(t.drops, (typeof cam.dropped === "number" ? cam.dropped : "-") + " dropped");
  text(t.state, cam.online ? "" : (cam.images ? "offline" : "offline, nothing received"));
  if (mode === "snapshots" && cam.online && (!wasOnline || t.sequence === "") && !t.busy && !t.timer) refresh(t);
}

async function poll() {
  try {
    const r = await fetch(plainUrl("cameras.json"), { cache: "no-store" });
    if (!r.ok) throw new Error("cameras: HTTP " + r.status);
    const list = await r.json();
    const cams = Array.isArray(list.cameras) ? list.cameras : [];
    const seen = new Set();
    for (const cam of cams) {
      seen.add(cam.id);
      let t = tiles.get(cam.id);
      if (!t) {
        t = makeTile(cam);
        tiles.set(cam.id, t);
        t.cam.online = false;  // so that update() starts its refresh loop
      }
      update(t, cam);
    }
    for (const [id, t] of tiles) {
      if (seen.has(id)) continue;
      t.gone = true;
      clearTimeout(t.timer);
      t.painter.close();
      if (sight) sight.unobserve(t.a);
      t.a.remove();
      tiles.delete(id);
    }
    const online = cams.filter((c) => c.online).length;
    text(document.getElementById("count"),
         cams.length ? cams.length + " camera" + (cams.length === 1 ? "" : "s") + ", " + online + " online" : "no camera yet");
    text(document.getElementById("error"), "");
  } catch (e) {
    text(document.getElementById("error"), e.message || e);
  }
  setTimeout(poll, 1000);
}

// For whoever measures the page: images skipped by the painters, painted,
// passed over out of sight, and pushed; the decoders in workers; the cameras
// whose tiles are in sight; the tiles shown by a video.
window.camcastGridCounts = () => {
  let skipped = 0, painted = 0, unseen = 0, videos = 0;
  const inSight = [];
  for (const [id, t] of tiles) {
    skipped += t.painter.skipped, painted += t.painter.painted, unseen += t.painter.unseen;
    if (t.painter.visible) inSight.push(id);
    if (t.painter.view.localName === "video") ++videos;
  }
  return { mode, skipped, painted, unseen, pushed, decoders: decoders.length, inSight, videos };
};

poll();
if (forceSnapshots) useSnapshots("asked for in the address (?snapshots)");
else push();
