#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "recv/core/console.h"
#include "recv/core/hub.h"
#include "recv/core/memory_budget.h"
#include "recv/core/result.h"

namespace camcast::recv {

struct http_options {
  std::string address = "127.0.0.1";  // exposing it takes an explicit option
  uint16_t port = 8080;               // 0: one the system picks
  std::string credentials_file;       // "user:password" on its first line; empty: no login
  // The statistics served at /stats.json, as a JSON document (its fields are
  // described in recv/ingest/stats.h); empty: "{}".
  std::function<std::string()> stats_json;
  // A camera's statistics at /camera/ID/stats.json; empty: the camera alone
  // (as in /cameras.json) with no senders.
  std::function<std::string(camera&)> camera_stats_json;
  // The statistics in Prometheus' text format at /metrics, given this
  // server's viewers and connections at the time; empty: /metrics is not
  // found.
  std::function<std::string(size_t viewers, size_t connections)> metrics_text;
  console_state* console = nullptr;  // where accept failures are told; null: nowhere
  // What one client can hold: a write that makes no progress for this long
  // closes its connection; connections beyond max_connections are turned
  // away at once, viewers beyond max_viewers with 503 (so that a few
  // connections stay for the page, snapshots and /stats.json).
  std::chrono::milliseconds write_timeout{10000};
  size_t max_connections = 256;
  size_t max_viewers = 252;
  // Of the connections, at most this many from one client address; and a
  // request must arrive whole within header_timeout (half-sent requests
  // take no more than their address's share, and only for a few seconds).
  size_t max_per_address = 16;
  std::chrono::milliseconds header_timeout{5000};
  // The images viewers and snapshot requests are sent or wait for are
  // counted in it, and stalled ones are dropped when it is reached; null: no
  // budget.
  memory_budget* budget = nullptr;
};

// Starts serving the camera grid at /, /cameras.json, /camera/ID/ (its page,
// stream.mjpg, snapshot.jpg, stats.json), /stream.mjpg and /snapshot.jpg (of
// the first camera), /stats.json, /metrics, and /healthz (200 while a camera
// is online, else 503; the one path without a login) on io, and
// gives back the port it listens on. Fails with a one-line message when it
// cannot listen or the credentials file cannot be read.
// hub (and console) must outlive every handler that io still holds. May be
// called more than once (one listener each, on one budget or on several).
result<uint16_t> httpStart(boost::asio::io_context& io, const http_options& options,
                           image_hub& hub);

}  // namespace camcast::recv
