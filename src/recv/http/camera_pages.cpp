/*
 * Keeps two complete web pages as string constants and hands them out as views; the scripts inside
 * them run in the browser. The grid script polls cameras.json, with a one second pause after each
 * round, and keeps one tile per camera id in a map, adding and removing tiles as the list changes.
 * Each tile runs its own snapshot loop, where busy and timer keep a second loop from starting
 * beside the first. That loop stops while its camera is offline, and a later poll restarts it. The
 * camera page instead leaves the pictures to one MJPEG image element and polls stats.json for the
 * figures.
 */
#include "recv/http/camera_pages.h"

namespace camcast::recv {

namespace {

// Both pages use relative URLs, so they also work behind a proxy that mounts
// the view below a path. Ids and sender names come from the network (or the
// command line): they only ever go into textContent, attributes set through
// the DOM, or a URL path segment through encodeURIComponent.
constexpr std::string_view grid = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>camcast-recv</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 1em; background: #111; color: #ddd; }
  h1 { font-size: 1.2em; font-weight: normal; margin: 0 0 .5em; }
  #grid { display: flex; flex-wrap: wrap; gap: 12px; align-items: flex-start; }
  .tile { display: block; color: inherit; text-decoration: none; background: #1c1c1c; padding: 6px;
          border-radius: 4px; max-width: 100%; }
  .tile img { display: block; max-width: 100%; height: auto; background: #000; min-width: 64px; min-height: 48px; }
  .tile .caption { margin-top: 4px; font-size: .9em; white-space: nowrap; }
  .tile .caption b { margin-right: .8em; }
  .tile .caption span { margin-right: .8em; color: #aaa; }
  .tile.offline img { filter: grayscale(1); opacity: .4; }
  .tile.offline .state { color: #e66; }
  #totals { margin: .6em 0; color: #aaa; }
  #error { color: #e66; }
</style>
</head>
<body>
<h1>camcast-recv &mdash; cameras</h1>
<div id="grid"></div>
<div id="totals"><span id="count">no camera yet</span> <span id="error"></span></div>
<script>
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
</script>
</body>
</html>
)html";

// The picture and the figures fail and recover separately here. After an image error the new src
// carries the current time, so the browser sees a changed URL and requests it again; handle() in
// http.cpp cuts the query off before it matches the path. poll() sets its next timer only after
// the current round is over, so two rounds never overlap, and a failed round leaves the old
// figures standing beside the error text. show() prints "-" for anything but a number, so a real 0
// stays "0"; 1234567 bytes per second become "1234.6". Only connected === false greys a row; a
// missing field does not.
constexpr std::string_view one = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>camcast-recv camera</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 1em; background: #111; color: #ddd; }
  h1 { font-size: 1.2em; font-weight: normal; margin: 0 0 .5em; }
  a { color: #8bf; }
  #live { display: block; max-width: 100%; height: auto; background: #000; min-width: 64px; min-height: 48px; }
  #live.offline { filter: grayscale(1); opacity: .4; }
  #totals { margin: .6em 0; }
  #totals span { margin-right: 1.2em; }
  table { border-collapse: collapse; }
  th, td { padding: .15em .6em; text-align: right; border-bottom: 1px solid #333; white-space: nowrap; }
  th:first-child, td:first-child { text-align: left; }
  .idle { color: #888; }
  #error, #state { color: #e66; }
</style>
</head>
<body>
<h1><a href="../../">cameras</a> &rsaquo; <span id="name">camera</span> <span id="address"></span></h1>
<img id="live" src="stream.mjpg" alt="live image">
<div id="totals">
  <span>image <b id="size">-</b></span>
  <span>images <b id="images">-</b></span>
  <span>dropped <b id="dropped">-</b></span>
  <span>fragments lost <b id="lost">-</b></span>
  <span>fps <b id="fps">-</b></span>
  <span id="state"></span>
  <span id="error"></span>
</div>
<table>
  <thead><tr><th>sender</th><th>fps</th><th>kB/s</th><th>images</th><th>dropped</th>
    <th>fragments lost</th><th>last size</th><th>frame</th><th>last image</th></tr></thead>
  <tbody id="senders"></tbody>
</table>
<script>
"use strict";
const live = document.getElementById("live");
const $ = (id) => document.getElementById(id);
const show = (v, digits) => (typeof v === "number") ? (digits === undefined ? String(v) : v.toFixed(digits)) : "-";

function showSize() {
  if (live.naturalWidth > 0) $("size").textContent = live.naturalWidth + " \u00d7 " + live.naturalHeight;
}
live.addEventListener("load", showSize);
// The stream ends when the receiver restarts or the network drops: reconnect.
live.addEventListener("error", () => {
  setTimeout(() => { live.src = "stream.mjpg?t=" + Date.now(); }, 1000);
});

function row(s) {
  const tr = document.createElement("tr");
  if (s.connected === false) tr.className = "idle";
  const cells = [
    s.sender, show(s.fps, 1),
    typeof s.bytes_per_second === "number" ? (s.bytes_per_second / 1000).toFixed(1) : "-",
    show(s.images_complete), show(s.images_dropped), show(s.fragments_lost),
    show(s.last_image_size),
    (s.width && s.height) ? s.width + "\u00d7" + s.height : "-",
    s.last_image_time || "-",
  ];
  for (const c of cells) {
    const td = document.createElement("td");
    td.textContent = String(c);
    tr.appendChild(td);
  }
  return tr;
}

async function poll() {
  try {
    const r = await fetch("stats.json", { cache: "no-store" });
    if (!r.ok) throw new Error("stats: HTTP " + r.status);
    const st = await r.json();
    const cam = st.camera || {};
    const senders = Array.isArray(st.senders) ? st.senders : [];
    $("name").textContent = String(cam.id || "camera");
    $("address").textContent = cam.address ? "(" + cam.address + ")" : "";
    document.title = "camcast-recv: " + String(cam.id || "camera");
    $("images").textContent = show(cam.images);
    $("dropped").textContent = show(cam.dropped);
    $("lost").textContent = show(cam.fragments_lost);
    $("fps").textContent = show(cam.fps, 1);
    $("state").textContent = cam.online ? "" : "offline";
    live.classList.toggle("offline", !cam.online);
    $("senders").replaceChildren(...senders.map(row));
    $("error").textContent = "";
  } catch (e) {
    $("error").textContent = String(e.message || e);
  }
  showSize();
  setTimeout(poll, 1000);
}
poll();
</script>
</body>
</html>
)html";

}  // namespace

std::string_view gridPage() { return grid; }
// The same text serves every camera: the page holds no id, and the browser finds the right stream
// and figures by resolving stream.mjpg and stats.json against the page's own address. That needs
// the slash at the end, which is why handle() redirects /camera/ID to /camera/ID/; without it the
// browser would ask for /camera/stream.mjpg, and "stream.mjpg" would be looked up as a camera id.
// An open page takes one of the max_viewers places for its stream, besides its stats requests.
// When all places are taken the stream request gets a 503, the image element reports an error, and
// the page tries again a second later.
std::string_view cameraPage() { return one; }

}  // namespace camcast::recv
