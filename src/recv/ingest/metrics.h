#pragma once

// The receiver's statistics for Prometheus (/metrics): per camera, with the
// label camera="ID", and for the receiver as a whole.

#include <cstdint>
#include <string>

#include "recv/ingest/reassembly.h"

namespace camcast::recv {

// What the HTTP side and the budget know at the time of the scrape.
struct receiver_gauges {
  uint64_t viewers = 0;
  uint64_t http_connections = 0;
  uint64_t memory_used = 0;
  uint64_t memory_limit = 0;
};

// Per camera (every camera the registry holds, named ones that never sent
// included):
//   camcast_recv_camera_images_total, camcast_recv_camera_drops_total{cause=...}
//   (every cause, 0 included), camcast_recv_camera_fragments_lost_total,
//   camcast_recv_camera_received_bytes_total (of complete images),
//   camcast_recv_camera_fps, camcast_recv_camera_online (0 or 1),
//   camcast_recv_camera_last_image_timestamp_seconds (Unix time; only once
//   there is an image).
// For the receiver: camcast_recv_viewers, camcast_recv_http_connections,
//   camcast_recv_memory_used_bytes, camcast_recv_memory_limit_bytes,
//   camcast_recv_senders_refused_total, camcast_recv_datagrams_rejected_total,
//   camcast_recv_kernel_dropped_datagrams_total, camcast_recv_cameras_refused_total,
//   camcast_recv_datagrams_not_allowed_total, camcast_recv_connections_not_allowed_total,
//   camcast_recv_drops_total{cause=...} (every cause, 0 included: the totals of
//   /stats.json's "drops", senders forgotten included; they add up to its
//   images_dropped), camcast_recv_images_total (images_complete),
//   camcast_recv_fragments_lost_total, camcast_recv_connections_refused_total,
//   camcast_recv_senders_forgotten_total and camcast_recv_senders{transport=
//   "udp"|"tcp"} (udp_senders, tcp_senders).
// Every number is the one /stats.json gives (the same counters, read at the
// time of the scrape). The files' metrics are the store's (fileMetrics).
// Rolls the rate windows forward to now, as /stats.json does.
std::string metricsText(reassembly_state& r, const receiver_gauges& g, steady_time now);

}  // namespace camcast::recv
