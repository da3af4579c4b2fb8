#pragma once

#include <string_view>

// The pages are web files, src/recv/http/pages/NAME.html with its NAME.css
// and NAME.js, and live.js, which both share (request URLs without the login
// of the page's own address, the reader of a multipart stream of images, the
// canvas painter); each is served as one document (the build puts the style
// and the scripts inline: pages/embed.cmake).
//
// Both pages use relative URLs, so they also work behind a proxy that mounts
// the view below a path, built without the page's login (fetch() refuses
// URLs that carry one). Ids and sender names come from the network (or the
// command line): they only ever go into textContent, attributes set through
// the DOM, or a URL path segment through encodeURIComponent.

namespace camcast::recv {

// The grid served at /: one tile per camera of /cameras.json, read once a
// second for the captions and for cameras that come, go offline (grey) or
// are forgotten. Every camera's new images come over one connection, the
// multipart stream /cameras.mjpg, each drawn on its tile's canvas as soon as
// it is in (decoded off the main thread, by the page and by two workers of
// its own when many cameras keep one decoder busy; the newest only when the
// page falls behind). Where that stream does not come through (a proxy that buffers it),
// or with ?snapshots in the address, each tile fetches its camera's
// /camera/ID/snapshot.jpg again once the last one is in, no faster than the
// camera's own rate, and the page says so.
std::string_view gridPage();

// The page of one camera at /camera/ID/: its MJPEG stream at full size, drawn
// part by part on a canvas, and its figures from /camera/ID/stats.json,
// fetched once a second.
std::string_view cameraPage();

}  // namespace camcast::recv
