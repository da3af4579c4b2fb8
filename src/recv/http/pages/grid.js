"use strict";
const grid = document.getElementById("grid");
const tiles = new Map();  // id -> tile state

function text(el, s) { el.textContent = String(s); }

function makeTile(cam) {
  const a = document.createElement("a");
  a.className = "tile";
  a.dataset.id = cam.id;
  a.href = "camera/" + encodeURIComponent(cam.id) + "/";
  const img = document.createElement("img");
  img.alt = "camera " + cam.id;
  const cap = document.createElement("div");
  cap.className = "caption";
  const name = document.createElement("b");
  name.className = "name";
  const size = document.createElement("span");
  size.className = "size";
  const fps = document.createElement("span");
  fps.className = "fps";
  const drops = document.createElement("span");
  drops.className = "drops";
  const state = document.createElement("span");
  state.className = "state";
  cap.append(name, size, fps, drops, state);
  a.append(img, cap);
  grid.appendChild(a);
  const t = { cam, a, img, name, size, fps, drops, state, sequence: "", url: null, timer: 0, busy: false, gone: false };
  img.addEventListener("load", () => {
    if (t.url && img.src !== t.url) return;
    text(t.size, img.naturalWidth + "\u00d7" + img.naturalHeight);
  });
  return t;
}

// One tile's refresh loop: the next snapshot once the last one is in, no
// faster than the camera sends.
async function refresh(t) {
  t.timer = 0;
  if (t.gone || t.busy) return;
  if (!t.cam.online && t.sequence !== "") return;  // poll() starts it again when the camera is back
  t.busy = true;
  const started = performance.now();
  let wait = 1000;
  try {
    const r = await fetch(t.cam.snapshot, { cache: "no-store" });
    if (r.ok) {
      const sequence = r.headers.get("X-Camcast-Sequence") || "";
      const blob = await r.blob();
      if (sequence !== t.sequence && !t.gone) {
        t.sequence = sequence;
        t.a.dataset.sequence = sequence;
        const url = URL.createObjectURL(blob);
        const old = t.url;
        t.url = url;
        t.img.src = url;
        try { await t.img.decode(); } catch (e) { /* a broken image shows as one */ }
        if (old) URL.revokeObjectURL(old);
      }
      const fps = Math.min(Math.max(t.cam.fps || 0, 1), 30);
      wait = Math.max(0, 1000 / fps - (performance.now() - started));
    }
  } catch (e) {
    wait = 1000;
  }
  t.busy = false;
  if (!t.gone && !t.timer) t.timer = setTimeout(() => refresh(t), wait);
}

function update(t, cam) {
  const wasOnline = t.cam.online;
  t.cam = cam;
  t.a.classList.toggle("offline", !cam.online);
  t.a.classList.toggle("online", !!cam.online);
  text(t.name, cam.id);
  if (!t.img.naturalWidth) text(t.size, (cam.width && cam.height) ? cam.width + "\u00d7" + cam.height : "-");
  text(t.fps, (typeof cam.fps === "number" ? cam.fps.toFixed(1) : "-") + " fps");
  text(t.drops, (typeof cam.dropped === "number" ? cam.dropped : "-") + " dropped");
  text(t.state, cam.online ? "" : (cam.images ? "offline" : "offline, nothing received"));
  if (cam.online && (!wasOnline || t.sequence === "") && !t.busy && !t.timer) refresh(t);
}

async function poll() {
  try {
    const r = await fetch("cameras.json", { cache: "no-store" });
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
      if (t.url) URL.revokeObjectURL(t.url);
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
poll();
