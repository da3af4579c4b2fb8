"use strict";
// The camera's MJPEG stream, read part by part and drawn on the canvas as
// each image is in (an <img> shows an image only once the next part's header
// has come).
const live = document.getElementById("live");
const $ = (id) => document.getElementById(id);
const show = (v, digits) => (typeof v === "number") ? (digits === undefined ? String(v) : v.toFixed(digits)) : "-";

function showSize() {
  if (live.width > 0) $("size").textContent = live.width + " \u00d7 " + live.height;
}
const painter = new Painter(live, (headers, at) => {
  live.dataset.sequence = headers.get("x-camcast-sequence") || "";
  showSize();
  notePaint($("name").textContent, headers, at);
});
// The stream ends when the receiver restarts, the network drops or, behind a
// front that fails over, the receiver that served it goes: reconnect, soon
// after a stream that carried images (the next receiver is likely up), once
// a second while none comes.
async function view() {
  let parts = 0;
  try {
    await readParts("stream.mjpg", (headers, bytes) => {
      ++parts;
      painter.offer(bytes, headers);
    });
  } catch (e) {
    // again below
  }
  setTimeout(view, parts > 0 ? 250 : 1000);
}
view();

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
    const r = await fetch(plainUrl("stats.json"), { cache: "no-store" });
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
