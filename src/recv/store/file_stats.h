#pragma once

// What the file writer did, for /stats.json and for /metrics: the same
// counts (one file_writer::counts() each time), under the names of each.

#include <boost/json/object.hpp>

#include <string>

#include "recv/store/file_writer.h"

namespace camcast::recv {

// /stats.json's "files":
// { "written": 370, "dropped": 2, "failed": 0, "queued": 1, "disk_bytes": 1048576 }
// disk_bytes is null without --max-disk (disk_limited false).
boost::json::object fileStatsJson(const file_counts& c, bool disk_limited);

// The same for Prometheus: camcast_recv_files_written_total,
// camcast_recv_files_dropped_total, camcast_recv_files_failed_total,
// camcast_recv_files_queued and, with --max-disk only,
// camcast_recv_files_disk_used_bytes.
std::string fileStatsMetrics(const file_counts& c, bool disk_limited);

}  // namespace camcast::recv
