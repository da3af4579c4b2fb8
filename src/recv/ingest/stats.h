#pragma once

// The receiver's statistics: as JSON for /stats.json and as the one-line
// status on stderr.

#include <boost/json/object.hpp>

#include <string>

#include "recv/ingest/reassembly.h"

namespace camcast::recv {

// {
//   "uptime_s": 12.5,
//   "images_complete": 370, "images_dropped": 2, "fragments_lost": 3,
//   "datagrams_rejected": 0, "datagrams_dropped_by_kernel": 0,
//   "connections_refused": 0, "senders_forgotten": 0,
//   "senders_refused": 0, "datagrams_not_allowed": 0, "connections_not_allowed": 0,
//   "drops": { "gap": 2, "repeat": 0, "out_of_order": 0, "not_jpeg": 0, "too_large": 0,
//              "cut_off": 0 },
//   (then the members of extra, when given)
//   "udp_senders": 1, "tcp_senders": 0, "senders_not_listed": 0,
//   "senders": [
//     { "sender": "udp 127.0.0.1", "transport": "udp", "connected": true,
//       "images_complete": 370, "images_dropped": 2, "fragments_lost": 3,
//       "fragments": 1852, "fragments_ignored": 4,
//       "drops": { "gap": 2, "repeat": 0, "out_of_order": 0, "not_jpeg": 0,
//                  "too_large": 0, "cut_off": 0 },
//       "fps": 29.97, "bytes_per_second": 1251000,
//       "last_image_size": 41720, "last_image_time": "2024-05-01T12:00:00.250Z",
//       "idle_s": 0.02, "width": 640, "height": 480 } ],
//   "cameras": [ ... as in recv/core/cameras.h's cameraJson ... ] }
//
// Totals include senders already forgotten: the top-level drops count every
// image begun and not published under its cause, and add up to
// images_dropped. datagrams_dropped_by_kernel: UDP
// datagrams lost in the kernel because a socket's queue was full (the sender
// is faster than this receiver, or its pace too tight for the machine). "senders" lists the
// kSendersListed most recently active senders, most recent first; the counts
// of senders kept of each kind and of those not listed tell the rest. fps and bytes_per_second
// (payload bytes received) are over the last second or so; last_image_time is null before the first
// image. connected is false for a closed TCP connection. Rolls the rate windows forward to now, so
// a silent sender shows 0 fps.
constexpr size_t kSendersListed = 32;
// extra: members of the document's own ("files"), after the totals.
std::string statsJson(reassembly_state& r, steady_time now, const boost::json::object& extra = {});

// One camera and its senders, for /camera/ID/stats.json:
// { "camera": { ... cameraJson ... }, "senders": [ ... as above ... ] }
std::string cameraStatsJson(reassembly_state& r, camera& c, steady_time now);

// "2 senders, 29.9 fps, 370 images, 2 dropped, 3 fragments lost"
std::string statusLine(reassembly_state& r, steady_time now);

}  // namespace camcast::recv
