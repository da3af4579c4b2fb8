#include "recv/ingest/stats.h"

#include <cinttypes>
#include <cstdio>

#include "recv/core/json.h"

namespace camcast::recv {

namespace {

void senderJson(std::string& out, sender& s, steady_time now) {
  rateRoll(s.rate, now);
  out += "{\"sender\":";
  jsonString(out, s.name);
  out += s.key.kind == transport::tcp ? ",\"transport\":\"tcp\"" : ",\"transport\":\"udp\"";
  out += s.connected ? ",\"connected\":true," : ",\"connected\":false,";
  jsonNumber(out, "images_complete", s.images_complete);
  out += ',';
  jsonNumber(out, "images_dropped", s.images_dropped);
  out += ',';
  jsonNumber(out, "fragments_lost", s.fragments_lost);
  out += ',';
  jsonNumber(out, "fragments", s.fragments);
  out += ',';
  jsonNumber(out, "fragments_ignored", s.fragments_ignored);
  out += ",\"drops\":{";
  jsonNumber(out, "gap", s.drops.gap);
  out += ',';
  jsonNumber(out, "repeat", s.drops.repeat);
  out += ',';
  jsonNumber(out, "out_of_order", s.drops.out_of_order);
  out += ',';
  jsonNumber(out, "not_jpeg", s.drops.not_jpeg);
  out += ',';
  jsonNumber(out, "too_large", s.drops.too_large);
  out += ',';
  jsonNumber(out, "cut_off", s.drops.cut_off);
  out += "},";
  jsonReal(out, "fps", s.rate.fps, 2);
  out += ',';
  jsonReal(out, "bytes_per_second", s.rate.bytes_per_second, 0);
  out += ',';
  jsonNumber(out, "last_image_size", s.last_image_size);
  out += ",\"last_image_time\":";
  if (s.images_complete == 0)
    out += "null";
  else
    jsonString(out, isoTime(s.last_image_time));
  out += ',';
  jsonReal(out, "idle_s", std::chrono::duration<double>(now - s.last_fragment).count(), 3);
  out += ",\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) + "}";
}

}  // namespace

std::string statsJson(reassembly_state& r, steady_time now) {
  std::string out = "{";
  jsonReal(out, "uptime_s", std::chrono::duration<double>(now - r.started).count(), 3);
  out += ',';
  jsonNumber(out, "images_complete", r.images_complete);
  out += ',';
  jsonNumber(out, "images_dropped", r.images_dropped);
  out += ',';
  jsonNumber(out, "fragments_lost", r.fragments_lost);
  out += ',';
  jsonNumber(out, "datagrams_rejected", r.datagrams_rejected);
  out += ',';
  jsonNumber(out, "datagrams_dropped_by_kernel", r.datagrams_dropped_by_kernel);
  out += ',';
  jsonNumber(out, "connections_refused", r.connections_refused);
  out += ',';
  jsonNumber(out, "senders_forgotten", r.senders_forgotten);
  out += ',';
  jsonNumber(out, "senders_refused", r.senders_refused);
  // The table may hold many thousands: the most recently active are listed
  // in full, the rest only counted, so that the document stays small.
  out += ',';
  jsonNumber(out, "udp_senders", r.table.count(slot_pool::udp));
  out += ',';
  jsonNumber(out, "tcp_senders", r.table.count(slot_pool::tcp));
  const std::vector<sender_key> listed = r.table.mostRecent(kSendersListed);
  out += ',';
  jsonNumber(out, "senders_not_listed",
             r.senders.size() - std::min(r.senders.size(), listed.size()));
  out += ",\"senders\":[";
  bool first = true;
  for (const sender_key& key : listed) {
    auto it = r.senders.find(key);
    if (it == r.senders.end()) continue;
    sender& s = it->second;
    if (!first) out += ',';
    first = false;
    senderJson(out, s, now);
  }
  out += "],\"cameras\":[";
  if (r.hub) {
    first = true;
    for (auto& c : r.hub->cameras.cameras) {
      if (!first) out += ',';
      first = false;
      out += cameraJson(r.hub->cameras, c, now);
    }
  }
  out += "]}";
  return out;
}

std::string cameraStatsJson(reassembly_state& r, camera& c, steady_time now) {
  std::string out = "{\"camera\":";
  if (r.hub) out += cameraJson(r.hub->cameras, c, now);
  out += ",\"senders\":[";
  bool first = true;
  for (auto& [key, s] : r.senders) {
    if (key.address != c.address) continue;
    if (!first) out += ',';
    first = false;
    senderJson(out, s, now);
  }
  out += "]}";
  return out;
}

std::string statusLine(reassembly_state& r, steady_time now) {
  double fps = 0;
  size_t active = 0;
  for (auto& [key, s] : r.senders) {
    rateRoll(s.rate, now);
    fps += s.rate.fps;
    if (s.connected && now - s.last_fragment < std::chrono::seconds(5)) ++active;
  }
  char buf[200];
  std::snprintf(
      buf, sizeof buf,
      "%zu sender%s, %.1f fps, %" PRIu64 " images, %" PRIu64 " dropped, %" PRIu64 " fragments lost",
      active, active == 1 ? "" : "s", fps, r.images_complete, r.images_dropped, r.fragments_lost);
  return buf;
}

}  // namespace camcast::recv
