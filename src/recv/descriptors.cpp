/*
 * Measures the process's descriptors and divides the free ones between ingest and HTTP
 * connections. The plan is plain arithmetic on its arguments, so the caller measures first and
 * passes the figures in.
 */
#include "recv/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace camcast::recv {

descriptor_plan planDescriptors(size_t limit, size_t in_use, size_t want_tcp, size_t want_http) {
  descriptor_plan p;
  p.limit = limit;
  p.in_use = in_use;
  const size_t reserved = in_use + kDescriptorsForFiles + kDescriptorsForRefusal;
  // The sizes are unsigned, so a plain subtraction would wrap to a huge room. With limit 32 and 10
  // in use, 20 are reserved and 12 are left: at most 6 for ingest, and if it takes them, 6 for
  // HTTP, 2 of those for viewers.
  const size_t room = limit > reserved ? limit - reserved : 0;
  // Half the room at most for the ingest, so that a low limit still leaves
  // the view usable.
  p.tcp_connections = std::min(want_tcp, room / 2);
  p.http_connections = std::min(want_http, room - p.tcp_connections);
  p.viewers =
      p.http_connections > kHttpBesidesViewers ? p.http_connections - kHttpBesidesViewers : 0;
  p.enough = (want_tcp == 0 || p.tcp_connections > 0) && (want_http == 0 || p.viewers > 0);
  return p;
}

size_t descriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > std::numeric_limits<int>::max())
    return std::numeric_limits<int>::max();
  return static_cast<size_t>(r.rlim_cur);
}

size_t descriptorsInUse() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  size_t n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n > 0 ? n - 1 : 0;  // less the one opendir took
}

}  // namespace camcast::recv
