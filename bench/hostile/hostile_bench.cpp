// camcast-recv under each attack of the hostile-load tests, against itself
// without the attack, in one run: for every case a fresh receiver, camera
// and viewer; first a quiet span, then the attack. Printed per case: the
// legitimate viewer's frame rate and longest gap, the receiver's largest
// resident memory, and the ratios attack / quiet.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "attacks.h"
#include "rig.h"
#include "support/temp_dir.h"

using namespace hostile;

namespace {

constexpr double MiB = 1 << 20;

struct bench_case {
  const char* name;
  rig_options options;
  std::function<void(const rig&)> attack;
  // In place of measuring the attack as it runs: a run of its own that gives
  // back the span to compare with the quiet one.
  std::function<window(rig&)> run = nullptr;
};

// The crowd of 32 delivering senders that fills every slot while the named
// camera is away; measured once camcast is back.
window crowdAgainstNamed(rig& r, bool udp) {
  r.stopCamera();
  std::this_thread::sleep_for(3500ms);
  std::thread crowd([&] { udp ? udpCrowd(r, 32, 1s, 12s) : tcpCrowd(r, 4, 8, 1s, 12s); });
  std::this_thread::sleep_for(2s);
  std::string why;
  r.restartCamera(why);
  std::this_thread::sleep_for(3s);
  const window w = r.measureQuiet(6s);
  crowd.join();
  return w;
}

// The slow file system's folder and its delay file, made once (canonical,
// as the preload compares the paths the kernel gives).
struct slow_disk {
  support::temp_dir dir{"hostile-bench"};
  std::string base = std::filesystem::canonical(dir.path).string();
  slow_disk() {
    std::filesystem::create_directories(base + "/slow");
    delay("0");
  }
  void delay(const char* ms) const {
    if (std::FILE* f = std::fopen((base + "/delay").c_str(), "w")) {
      std::fputs(ms, f);
      std::fclose(f);
    }
  }
};

}  // namespace

int main() {
  const slow_disk disk;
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
      {"100 stalled snapshots, 8 MiB images",
       {.receiver_args = {"--max-memory", "64M"}},
       [](const rig& r) { stalledSnapshotsAfterLargeImages(r, 100, 8 << 20, 2s); }},
      {"named UDP camera back in a crowd of 32",
       {.receiver_args = {"--name", "127.0.0.1=door", "--tcp-idle-timeout", "3"},
        .camera_udp = true},
       nullptr,
       [](rig& r) { return crowdAgainstNamed(r, true); }},
      {"named TCP camera back in a crowd of 32",
       {.receiver_args = {"--name", "127.0.0.1=door", "--tcp-idle-timeout", "3"}},
       nullptr,
       [](rig& r) { return crowdAgainstNamed(r, false); }},
      {"strangers under --allow",
       {.receiver_args = {"--allow", "127.0.0.0/30"}},
       [](const rig& r) {
         std::vector<uint32_t> sources;
         for (uint32_t k = 1; k <= 100; ++k) sources.push_back((127u << 24) | (5u << 16) | k);
         strangers(r, sources);
       }},
      {"100 half-sent requests, one address",
       {.receiver_args = {"--max-http", "64"}},
       [](const rig& r) { halfSentRequests(r, (127u << 24) | 2, 100, 7s); }},
      {"9 images cut off or forgotten",
       {.receiver_args = {"--tcp-idle-timeout", "2", "--max-senders", "4"}},
       [](const rig& r) { cutOffImages(r, 4); }},
      {"slow disk, 500 ms per write and rename",
       {.receiver_args = {"-d", disk.base + "/slow/images", "-k", "5"},
        .output = disk.base + "/slow/latest.jpg",
        .receiver_env = {{"LD_PRELOAD", SLOW_FS_PRELOAD},
                         {"SLOW_FS_DIR", disk.base + "/slow"},
                         {"SLOW_FS_CONTROL", disk.base + "/delay"}}},
       nullptr,
       [&disk](rig& r) {
         disk.delay("500");
         const window w = r.measureQuiet(8s);
         disk.delay("0");
         return w;
       }},
      {"18 cameras come and go, -d and %c",
       {.receiver_args = {"-d", disk.base + "/churn", "-k", "3", "--max-cameras", "4",
                          "--camera-timeout", "1", "--name", "127.0.0.1=door", "--max-disk", "64K"},
        .output = disk.base + "/cam-%c.jpg"},
       [](const rig& r) { camerasComeAndGo(r, 6, 3, 4, 8000, 1500ms); }},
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
    const window attacked = c.run ? c.run(r) : r.measure([&] { c.attack(r); });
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
