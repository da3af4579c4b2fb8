#pragma once

#include <string_view>

// The pages are web files, src/recv/http/pages/NAME.html with its NAME.css
// and NAME.js, served as one document (the build puts the style and the
// script inline: pages/embed.cmake).
//
// Both pages use relative URLs, so they also work behind a proxy that mounts
// the view below a path. Ids and sender names come from the network (or the
// command line): they only ever go into textContent, attributes set through
// the DOM, or a URL path segment through encodeURIComponent.

namespace camcast::recv {

// The grid served at /: one tile per camera of /cameras.json. Browsers open
// about six HTTP/1.1 connections per host, so the tiles hold no MJPEG stream
// each: every tile fetches its camera's /camera/ID/snapshot.jpg again once the
// last one has loaded, no faster than the camera's own rate (and at most 30
// times a second), and only when the X-Camcast-Sequence header of the answer
// names a newer image. The requests of all tiles share the browser's few
// keep-alive connections; /cameras.json is read once a second for the
// captions and for cameras that come, go offline (grey) or are forgotten.
std::string_view gridPage();

// The page of one camera at /camera/ID/: its MJPEG stream at full size and
// its figures from /camera/ID/stats.json, fetched once a second.
std::string_view cameraPage();

}  // namespace camcast::recv
