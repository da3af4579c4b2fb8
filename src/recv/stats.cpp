/*
 * Turns the counters of a reassembly_state into text: statsJson gives one JSON object with the
 * totals and an array of senders, statusLine a single short line. Both walk r.senders and call
 * rateRoll on each with the caller's now before reading its rates, so one now serves the whole
 * report. The JSON is put together by hand through small helpers that append to one string; commas
 * between the members are left to the caller.
 */
#include "recv/stats.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace camcast::recv {

namespace {

void jsonString(std::string& out, const std::string& s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
}

// The name goes out unescaped, so it must be a plain literal, as it is at every call here.
void jsonNumber(std::string& out, const char* name, uint64_t value) {
  out += '"';
  out += name;
  out += "\":" + std::to_string(value);
}

void jsonReal(std::string& out, const char* name, double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%s\":%.*f", name, decimals, value);
  out += buf;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Split into whole seconds for the calendar and a rest for the fraction: 1500 ms gives second 1
  // and ".500". gmtime_r works in UTC, which the closing Z states.
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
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
  jsonNumber(out, "connections_refused", r.connections_refused);
  out += ',';
  jsonNumber(out, "senders_forgotten", r.senders_forgotten);
  out += ",\"senders\":[";
  bool first = true;
  for (auto& [key, s] : r.senders) {
    rateRoll(s.rate, now);
    if (!first) out += ',';
    // The comma goes before every sender but the first, so an empty map still gives a valid "[]".
    first = false;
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
    // Before the first complete image there is no time to show, so the member is null and not a
    // made-up date.
    if (s.images_complete == 0)
      out += "null";
    else
      jsonString(out, isoTime(s.last_image_time));
    out += ',';
    jsonReal(out, "idle_s", std::chrono::duration<double>(now - s.last_fragment).count(), 3);
    out += ",\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) + "}";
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
    // A sender counts as active only while connected and heard from within the last 5 seconds, yet
    // fps above sums over all of them, idle ones too.
    if (s.connected && now - s.last_fragment < std::chrono::seconds(5)) ++active;
  }
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "%zu sender%s, %.1f fps, %" PRIu64 " images, %" PRIu64 " dropped, %" PRIu64
                " fragments lost",
                active, active == 1 ? "" : "s", fps, r.images_complete, r.images_dropped,
                r.fragments_lost);
  return buf;
}

}  // namespace camcast::recv
