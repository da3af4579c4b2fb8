/*
 * Renders the receiver's state as one Prometheus text page, built afresh for each call. It first
 * brings the cameras' rate windows up to now and gathers pointers to the cameras, then writes the
 * per-camera families from that list, and last the totals of the reassembly and the gauges the
 * caller passes in. The counters are read where the reassembly keeps them, so nothing is summed or
 * reset here. Rolling the windows does change the cameras, which is why the state is not const.
 */
#include "recv/ingest/metrics.h"

#include <chrono>
#include <vector>

#include "recv/core/prometheus_text.h"

namespace camcast::recv {

std::string metricsText(reassembly_state& r, const receiver_gauges& g, steady_time now) {
  prometheus_text m;
  // Points into the registry's own container, so no camera may be added or removed until the text
  // is built. Without a hub the list stays empty and no camera samples are written.
  std::vector<camera*> cameras;
  if (r.hub)
    for (auto& c : r.hub->cameras.cameras) {
      // Rolled before anything is read, so that the fps sample further down is as of now.
      cameraRoll(c, now);
      cameras.push_back(&c);
    }
  // One family, then a sample per camera labelled with its id. value is a generic callable, so
  // counters can stay integers while gauges pass doubles.
  auto each = [&](const char* name, const char* type, const char* help, auto value) {
    m.family(name, type, help);
    for (camera* c : cameras) m.sample(name, {{"camera", c->id}}, value(*c));
  };
  each("camcast_recv_camera_images_total", "counter", "Complete images received from the camera.",
       [](const camera& c) { return c.images; });
  m.family("camcast_recv_camera_drops_total", "counter",
           "Images of the camera dropped by the receiver, by cause.");
  for (camera* c : cameras)
    for (const drop_cause& cause : kDropCauses) {
      // Looked up with find, so that a scrape adds no entry; a cause the camera has no entry for
      // is written as 0.
      const auto it = c->drops.find(std::string_view(cause.name));
      m.sample("camcast_recv_camera_drops_total", {{"camera", c->id}, {"cause", cause.name}},
               it == c->drops.end() ? uint64_t{0} : it->second);
    }
  each("camcast_recv_camera_fragments_lost_total", "counter",
       "Fragments of the camera's images that never arrived.",
       [](const camera& c) { return c.fragments_lost; });
  each("camcast_recv_camera_received_bytes_total", "counter",
       "Bytes of the camera's complete images.", [](const camera& c) { return c.bytes; });
  each("camcast_recv_camera_fps", "gauge", "Images per second over the last second or so.",
       [](const camera& c) { return c.fps; });
  // Null without a hub. The lambda below may still dereference it, as it runs once per listed
  // camera and the list is then empty.
  const camera_registry* reg = r.hub ? &r.hub->cameras : nullptr;
  each("camcast_recv_camera_online", "gauge",
       "1 while the camera sends, 0 once it was silent for the camera timeout.",
       [&](const camera& c) { return cameraOnline(*reg, c, now) ? 1.0 : 0.0; });
  m.family("camcast_recv_camera_last_image_timestamp_seconds", "gauge",
           "When the camera's newest image was complete, in seconds since the Unix epoch.");
  // A camera without an image has no time to give, so it gets no sample here.
  for (camera* c : cameras)
    if (c->images > 0)
      m.sample("camcast_recv_camera_last_image_timestamp_seconds", {{"camera", c->id}},
               std::chrono::duration<double>(c->when.time_since_epoch()).count());

  m.gauge("camcast_recv_viewers", "MJPEG viewers connected now.", static_cast<double>(g.viewers));
  m.gauge("camcast_recv_http_connections", "HTTP connections open now, viewers included.",
          static_cast<double>(g.http_connections));
  m.gauge("camcast_recv_memory_used_bytes",
          "Bytes of images held for viewers, as cameras' newest and in reassembly.",
          static_cast<double>(g.memory_used));
  m.gauge("camcast_recv_memory_limit_bytes", "The memory budget (--max-memory).",
          static_cast<double>(g.memory_limit));
  // Counts attempts: senderFind stores nothing for a refused sender, so its next datagram is
  // tried, and may be counted, again.
  m.counter("camcast_recv_senders_refused_total",
            "New senders turned away while every place held a sender delivering images.",
            r.senders_refused);
  m.counter("camcast_recv_cameras_refused_total",
            "Images of a new address turned away while every camera place was taken.",
            reg ? reg->cameras_refused : 0);
  m.counter("camcast_recv_datagrams_rejected_total",
            "UDP datagrams rejected for their size (under 5 or over 8504 bytes).",
            r.datagrams_rejected);
  m.counter("camcast_recv_kernel_dropped_datagrams_total",
            "UDP datagrams the kernel dropped because a socket's queue was full.",
            r.datagrams_dropped_by_kernel);
  // datagramReceive applies the filter before the size check, so a datagram counted here is not
  // also among the rejected ones.
  m.counter("camcast_recv_datagrams_not_allowed_total",
            "UDP datagrams from addresses that --allow or --only-named turn away.",
            r.datagrams_not_allowed);
  m.counter("camcast_recv_connections_not_allowed_total",
            "TCP connections from addresses that --allow or --only-named turn away.",
            r.connections_not_allowed);
  // Kept in r beside the per-sender counts, so the total does not fall when senderForget erases a
  // sender.
  m.counter("camcast_recv_images_total",
            "Complete images published, of every sender (forgotten ones included).",
            r.images_complete);
  m.counter("camcast_recv_fragments_lost_total",
            "Fragments that never arrived, of every sender (forgotten ones included).",
            r.fragments_lost);
  m.counter("camcast_recv_connections_refused_total", "TCP connections closed for a bad record.",
            r.connections_refused);
  m.counter("camcast_recv_senders_forgotten_total",
            "Senders forgotten to make room for a new one (their images begun are dropped).",
            r.senders_forgotten);
  m.family("camcast_recv_senders", "gauge", "Senders the receiver keeps now, by transport.");
  m.sample("camcast_recv_senders", {{"transport", "udp"}},
           static_cast<double>(r.table.count(slot_pool::udp)));
  m.sample("camcast_recv_senders", {{"transport", "tcp"}},
           static_cast<double>(r.table.count(slot_pool::tcp)));
  m.family("camcast_recv_drops_total", "counter",
           "Images begun and not published, by cause, of every sender (forgotten ones included).");
  // cause.count is a pointer to a member of drop_counts, the same kind that drop() increments
  // through, so each name is paired with its own counter.
  for (const drop_cause& cause : kDropCauses)
    m.sample("camcast_recv_drops_total", {{"cause", cause.name}}, r.drops.*cause.count);
  return m.text();
}

}  // namespace camcast::recv
