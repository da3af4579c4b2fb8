/*
 * Holds the live view as one constant HTML document with its styles and script inside. The browser
 * shows stream.mjpg in an image element, while poll() fetches stats.json, fills in the totals and
 * rebuilds the table with one row() per sender. poll() sets its next timer only after a fetch has
 * succeeded or failed, so requests do not overlap and polling goes on after an error. When the
 * image fails, its source is set again a second later with the current time in the query, which
 * makes the URL a new one.
 */
#include "recv/http_page.h"

namespace camcast::recv {

namespace {

// Relative URLs, so the page also works behind a proxy that mounts it below a
// path. Sender names come from the network: they only ever go into textContent.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>camcast-recv</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 1em; background: #111; color: #ddd; }
  h1 { font-size: 1.2em; font-weight: normal; margin: 0 0 .5em; }
  #live { display: block; max-width: 100%; height: auto; background: #000; min-width: 64px; min-height: 48px; }
  #totals { margin: .6em 0; }
  #totals span { margin-right: 1.2em; }
  table { border-collapse: collapse; }
  th, td { padding: .15em .6em; text-align: right; border-bottom: 1px solid #333; white-space: nowrap; }
  th:first-child, td:first-child { text-align: left; }
  .idle { color: #888; }
  #error { color: #e66; }
</style>
</head>
<body>
<h1>camcast-recv &mdash; live view</h1>
<img id="live" src="stream.mjpg" alt="live image">
<div id="totals">
  <span>image <b id="size">-</b></span>
  <span>images <b id="images">-</b></span>
  <span>dropped <b id="dropped">-</b></span>
  <span>fragments lost <b id="lost">-</b></span>
  <span>fps <b id="fps">-</b></span>
  <span>up <b id="uptime">-</b> s</span>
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
    const senders = Array.isArray(st.senders) ? st.senders : [];
    $("images").textContent = show(st.images_complete);
    $("dropped").textContent = show(st.images_dropped);
    $("lost").textContent = show(st.fragments_lost);
    $("fps").textContent = show(senders.reduce((a, s) => a + (typeof s.fps === "number" ? s.fps : 0), 0), 1);
    $("uptime").textContent = show(st.uptime_s, 0);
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

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it. The script reads the statistics by field name: a number that is missing or renamed
// shows as "-" without an error, so the names must stay in step with the JSON served. The fps
// total is summed in the browser from the senders' values, and 12345 bytes_per_second shows as
// 12.3 kB/s.
std::string_view httpPage() { return kPage; }

}  // namespace camcast::recv
