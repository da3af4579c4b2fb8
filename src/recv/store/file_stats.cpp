/*
 * Puts one file_counts snapshot into two forms, a JSON object and Prometheus text, without
 * changing or keeping anything. Both take disk_limited, since a disk_bytes of 0 could not tell
 * "nothing stored" from "not counted".
 */
#include "recv/store/file_stats.h"

#include "recv/core/prometheus_text.h"

namespace camcast::recv {

boost::json::object fileStatsJson(const file_counts& c, bool disk_limited) {
  // The member stays in the object either way: a default boost::json::value is null.
  return {{"written", c.written},
          {"dropped", c.dropped},
          {"failed", c.failed},
          {"queued", c.queued},
          {"disk_bytes", disk_limited ? boost::json::value(c.disk_bytes) : boost::json::value()}};
}

std::string fileStatsMetrics(const file_counts& c, bool disk_limited) {
  prometheus_text m;
  m.counter("camcast_recv_files_written_total", "Images stored in every place that -o and -d give.",
            c.written);
  m.counter("camcast_recv_files_dropped_total",
            "Images dropped from the full file queue, never written (the disk is too slow).",
            c.dropped);
  m.counter("camcast_recv_files_failed_total", "Images whose write failed.", c.failed);
  // Gauges of whole numbers, written as such.
  auto gauge = [&m](const char* name, const char* help, uint64_t value) {
    m.family(name, "gauge", help);
    m.sample(name, {}, value);
  };
  gauge("camcast_recv_files_queued", "Images waiting to be written now.", c.queued);
  // Without a bound the whole family is left out, where the JSON has null.
  if (disk_limited)
    gauge("camcast_recv_files_disk_used_bytes",
          "Bytes of the images that -d keeps, against --max-disk.", c.disk_bytes);
  return m.text();
}

}  // namespace camcast::recv
