#include "recv/ingest/stats.h"

#include <cinttypes>
#include <cstdio>

#include "recv/core/json.h"

namespace camcast::recv {

namespace {

namespace json = boost::json;

// Every cause by its name, in the order of kDropCauses (as /metrics has them).
json::object dropsObject(const drop_counts& d) {
  json::object o;
  for (const drop_cause& cause : kDropCauses) o[cause.name] = d.*cause.count;
  return o;
}

json::object senderObject(sender& s, steady_time now) {
  rateRoll(s.rate, now);
  json::object o;
  o["sender"] = s.name;
  o["transport"] = s.key.kind == transport::tcp ? "tcp" : "udp";
  o["connected"] = s.connected;
  o["images_complete"] = s.images_complete;
  o["images_dropped"] = s.images_dropped;
  o["fragments_lost"] = s.fragments_lost;
  o["fragments"] = s.fragments;
  o["fragments_ignored"] = s.fragments_ignored;
  o["drops"] = dropsObject(s.drops);
  o["fps"] = s.rate.fps;
  o["bytes_per_second"] = s.rate.bytes_per_second;
  o["last_image_size"] = s.last_image_size;
  o["last_image_time"] =
      s.images_complete == 0 ? json::value(nullptr) : json::value(isoTime(s.last_image_time));
  o["idle_s"] = std::chrono::duration<double>(now - s.last_fragment).count();
  o["width"] = s.width;
  o["height"] = s.height;
  return o;
}

}  // namespace

std::string statsJson(reassembly_state& r, steady_time now, const boost::json::object& extra) {
  json::object o;
  o["uptime_s"] = std::chrono::duration<double>(now - r.started).count();
  o["images_complete"] = r.images_complete;
  o["images_dropped"] = r.images_dropped;
  o["fragments_lost"] = r.fragments_lost;
  o["datagrams_rejected"] = r.datagrams_rejected;
  o["datagrams_dropped_by_kernel"] = r.datagrams_dropped_by_kernel;
  o["connections_refused"] = r.connections_refused;
  o["senders_forgotten"] = r.senders_forgotten;
  o["senders_refused"] = r.senders_refused;
  o["datagrams_not_allowed"] = r.datagrams_not_allowed;
  o["connections_not_allowed"] = r.connections_not_allowed;
  o["drops"] = dropsObject(r.drops);
  for (const auto& member : extra) o[member.key()] = member.value();
  // The table may hold many thousands: the most recently active are listed
  // in full, the rest only counted, so that the document stays small.
  o["udp_senders"] = r.table.count(slot_pool::udp);
  o["tcp_senders"] = r.table.count(slot_pool::tcp);
  const std::vector<sender_key> listed = r.table.mostRecent(kSendersListed);
  o["senders_not_listed"] = r.senders.size() - std::min(r.senders.size(), listed.size());
  json::array senders;
  for (const sender_key& key : listed) {
    auto it = r.senders.find(key);
    if (it != r.senders.end()) senders.push_back(senderObject(it->second, now));
  }
  o["senders"] = std::move(senders);
  json::array cameras;
  if (r.hub)
    for (auto& c : r.hub->cameras.cameras) cameras.push_back(cameraObject(r.hub->cameras, c, now));
  o["cameras"] = std::move(cameras);
  return jsonText(o, kReceiverReals);
}

std::string cameraStatsJson(reassembly_state& r, camera& c, steady_time now) {
  json::object o;
  // Without a hub there is no camera to show (the document says so with null).
  o["camera"] = r.hub ? json::value(cameraObject(r.hub->cameras, c, now)) : json::value(nullptr);
  json::array senders;
  for (auto& [key, s] : r.senders)
    if (key.address == c.address) senders.push_back(senderObject(s, now));
  o["senders"] = std::move(senders);
  return jsonText(o, kReceiverReals);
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
