#pragma once

// Descriptors are the one resource that every peer takes from the same
// pool: when stalled viewers take the last of them, the files cannot be
// written, no camera can connect and no one can even ask for the statistics.
// So the caps on connections are set below the process limit, leaving room
// for the listeners, the files and a few HTTP requests.

#include <cstddef>
#include <string>

namespace camcast::recv {

struct descriptor_plan {
  size_t limit = 0;             // RLIMIT_NOFILE, as getrlimit gives it
  size_t in_use = 0;            // open when the plan was made (listeners, stdio, ...)
  size_t tcp_connections = 0;   // ingest connections allowed
  size_t http_connections = 0;  // HTTP connections allowed, viewers included
  size_t viewers = 0;           // of which /stream.mjpg viewers
  bool enough = false;          // room for at least one of each
};

// Held back for the files (the temporary file and its rename, a directory
// listing) and for refusing one connection at a time when a cap is reached.
constexpr size_t kDescriptorsForFiles = 8;
constexpr size_t kDescriptorsForRefusal = 2;
// HTTP connections that viewers never take, so that /stats.json, the page
// and snapshots are still answered when the viewers are at their cap.
constexpr size_t kHttpBesidesViewers = 4;

// Splits what is left of limit after in_use and the reserves: the ingest
// connections first (they are few), then HTTP; each gets at most what it
// wants.
descriptor_plan planDescriptors(size_t limit, size_t in_use, size_t want_tcp, size_t want_http);

// The soft RLIMIT_NOFILE (a large number when unlimited).
size_t descriptorLimit();

// The descriptors open in this process now.
size_t descriptorsInUse();

}  // namespace camcast::recv
