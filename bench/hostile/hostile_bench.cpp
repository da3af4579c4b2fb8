// camcast-recv under each attack of the hostile-load tests, against itself
// without the attack, in one run: for every case a fresh receiver, camera
// and viewer; first a quiet span, then the attack. Printed per case: the
// legitimate viewer's frame rate and longest gap, the receiver's largest
// resident memory, and the ratios attack / quiet.

#include <cstdio>
#include <functional>
#include <string>

#include "attacks.h"
#include "rig.h"

using namespace hostile;

namespace {

constexpr double MiB = 1 << 20;

struct bench_case {
  const char* name;
  rig_options options;
  std::function<void(const rig&)> attack;
};

}  // namespace

int main() {
  const bench_case cases[] = {
      {"64 idle TCP + 200 forged sources",
       {.receiver_args = {"--tcp-idle-timeout", "3"}},
       [](const rig& r) { idleConnectionsAndDatagrams(r, 8s); }},
      {"300 stalled viewers, 512 KiB images",
       {.receiver_args = {"--max-memory", "64M"}},
       [](const rig& r) { stalledViewersAfterLargeImages(r, 300, 1 << 19, 2s); }},
      {"300 stalled viewers, 256 descriptors",
       {.receiver_args = {}, .nofile = 256},
       [](const rig& r) { viewersUpToTheLimit(r, 300, 2s); }},
      {"1 s stall inside a TCP record", {}, [](const rig& r) { stallInARecord(r, 1s); }},
  };
  std::printf("%-38s %9s %9s %6s %8s %8s %10s %10s %6s\n", "case", "fps quiet", "fps att.", "ratio",
              "gap q. s", "gap a. s", "RSS q. MiB", "RSS a. MiB", "ratio");
  int failed = 0;
  for (const auto& c : cases) {
    rig r(c.options);
    std::string why;
    if (!r.start(why)) {
      std::printf("%-38s could not start: %s\n", c.name, why.c_str());
      ++failed;
      continue;
    }
    const window quiet = r.measureQuiet(5s);
    const window attacked = r.measure([&] { c.attack(r); });
    std::printf("%-38s %9.2f %9.2f %6.2f %8.2f %8.2f %10.1f %10.1f %6.2f%s\n", c.name, quiet.fps,
                attacked.fps, quiet.fps > 0 ? attacked.fps / quiet.fps : 0, quiet.max_gap,
                attacked.max_gap, static_cast<double>(quiet.rss_max) / MiB,
                static_cast<double>(attacked.rss_max) / MiB,
                quiet.rss_max > 0
                    ? static_cast<double>(attacked.rss_max) / static_cast<double>(quiet.rss_max)
                    : 0,
                r.cameraConnected() ? "" : "  (camera disconnected)");
    std::fflush(stdout);
  }
  return failed == 0 ? 0 : 1;
}
