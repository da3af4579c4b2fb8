// Latency from the camera to the browser, and camcast's CPU beside ffmpeg and
// GStreamer, all measured in one run.
//
// For 640x480 and 1280x720, over UDP and over TCP: camcast streams stamped
// YUYV frames from vcam (VCAM_STAMP, 29 fps) to camcast-recv, which an MJPEG
// client of this program and headless Chromium (bench/latency/paint.mjs) both
// watch. Per frame (by its stamp):
//   due  vcam's side file: when the frame became due in the driver
//   (a)  send_probe, preloaded into camcast: its last fragment handed to the kernel
//   (b)  this program's /stream.mjpg client: camcast-recv has published the
//        image and written it out whole (the next part's header came behind it)
//   (c)  Chromium: the first animation frame whose canvas read shows the stamp
// The floor of each image is what the design cannot go below: conversion
// plus libjpeg's encode of the same frame to memory (measured here in the
// same run) plus the mandated pauses (3 ms a fragment over UDP, 7 ms over
// TCP). Totals are given as ratios to it.
//
// CPU per frame comes from /proc/PID/task/*/schedstat, sampled twice while
// the program is in its steady state (start-up and exit left out): camcast
// while streaming, ffmpeg and GStreamer while encoding the same frames fed
// through a pipe.
//
// Then the grid: bench/latency/grid.mjs, with 1 and 16 cameras (camcast-recv's
// arrival of each image to the tile's paint, images skipped, the browser's
// CPU, beside the camera's page and the grid's snapshot fallback).
//
// latency_bench [SECONDS [RUN]]: SECONDS of each run are measured (8), RUN
// ("640x480 TCP", "grid") picks one run alone. LATENCY_DIR: where camcast's JPEG file
// goes (default /dev/shm).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/videodev2.h>

#include "common/settings.h"
#include "image/convert.h"
#include "image/jpeg_writer.h"
#include "jpeg_probe.h"
#include "net/pause.h"
#include "net/transport.h"
#include "stamp.h"
#include "support/files.h"
#include "support/mjpeg.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "vcam.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

int64_t monoNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

int64_t threadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// A failed run ends by this exception, caught in main: on the way the
// children are killed and reaped and the temporary folder goes.
struct bench_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void die(const std::string& what) { throw bench_failure(what); }

// --- child processes --------------------------------------------------------

// Starts argv with env; a failure to start ends the run.
void startChild(support::child_process& c, const std::vector<std::string>& argv,
                support::spawn_options o = {}) {
  if (!c.start(argv, o)) die(c.error());
}

// Ends a child with SIGTERM, SIGKILL when it has not ended 5 s later.
void stopChild(support::child_process& c) {
  if (c.signal(SIGTERM) && !c.wait(5s)) c.kill();
}

// --- statistics -------------------------------------------------------------

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

std::string pct3(const std::vector<double>& v, const char* fmt = "%7.1f") {
  if (v.empty()) return "      -       -       -";
  char out[96], a[24], b[24], c[24];
  std::snprintf(a, sizeof a, fmt, percentile(v, 50));
  std::snprintf(b, sizeof b, fmt, percentile(v, 95));
  std::snprintf(c, sizeof c, fmt, percentile(v, 99));
  std::snprintf(out, sizeof out, "%s %s %s", a, b, c);
  return out;
}

// --- frames -----------------------------------------------------------------

bytes stampedYuyv(uint32_t w, uint32_t h, uint32_t sequence) {
  bytes frame(static_cast<size_t>(w) * h * 2);
  vcam::render_frame(frame.data(), V4L2_PIX_FMT_YUYV, w, h, w * 2, sequence);
  vcam::stamp_draw(frame.data(), V4L2_PIX_FMT_YUYV, w, h, w * 2, sequence);
  return frame;
}

std::optional<uint32_t> stampOf(const bytes& jpeg, double* decode_ms = nullptr) {
  jpeg_probe_image image;
  const int64_t t0 = monoNs();
  if (!jpegProbeDecode(jpeg.data(), jpeg.size(), image)) return std::nullopt;
  if (decode_ms) *decode_ms = static_cast<double>(monoNs() - t0) / 1e6;
  return vcam::stamp_read(image.pixels.data(), static_cast<uint32_t>(image.width),
                          static_cast<uint32_t>(image.height),
                          static_cast<uint32_t>(image.width * image.components),
                          static_cast<uint32_t>(image.components));
}

// Conversion plus libjpeg's encode to memory of one stamped frame: the
// encode part of the floor. The median of a few, in ms.
double encodeMs(uint32_t w, uint32_t h, int quality) {
  const bytes frame = stampedYuyv(w, h, 1);
  bytes rgb(static_cast<size_t>(w) * h * 3);
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) {
    const int64_t t0 = monoNs();
    YUV422toRGB888(static_cast<int32_t>(w), static_cast<int32_t>(h), frame.data(), rgb.data());
    jpegProbeEncode(rgb.data(), static_cast<int>(w), static_cast<int>(h), 3, quality);
    times.push_back(static_cast<double>(monoNs() - t0) / 1e6);
  }
  return percentile(times, 50);
}

// --- one latency run --------------------------------------------------------

struct paths {
  std::string camcast, recv, vcam, probe, paint, deps, dir;
};

struct frame_times {
  int64_t due = 0, taken = 0;
  std::optional<int64_t> first, a, b, c;  // first: the first fragment sent
  size_t size = 0;
};

struct run_result {
  std::string name;
  double encode_ms = 0, decode_ms = 0, refresh_ms = 0;
  std::vector<double> due_a, a_b, b_c, due_b, due_c, ratio_b, ratio_c, floor_ms;
  std::vector<double> due_taken, taken_first, overrun, wake_late_us;
  double load = 0;
  size_t painted_in_time = 0, painted_pairs = 0;
  size_t window_due = 0, taken = 0, not_sent = 0, not_published = 0, not_painted = 0;
  double cpu_ms_per_frame = NAN;
  double fps = 0;
  double fragments = 0;
};

// Not 30: at 30 fps every frame would meet the browser's 60 Hz animation
// frames at the same phase, and one run would measure one point of the paint
// delay. At 29 fps the phase moves on by 1.1 ms a frame and sweeps the whole
// refresh period twice a second.
constexpr double kCameraFps = 29.0;
constexpr int kQuality = 70;

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

run_result latencyRun(const paths& p, const std::string& chromium, uint32_t w, uint32_t h, bool tcp,
                      double camera_fps, double seconds) {
  run_result r;
  r.name = std::to_string(w) + "x" + std::to_string(h) + (tcp ? " TCP" : " UDP");
  if (camera_fps != kCameraFps)
    r.name += " at " + std::to_string(static_cast<int>(camera_fps)) + " fps";
  r.fps = camera_fps;
  r.encode_ms = encodeMs(w, h, kQuality);

  // A folder of its own per run: the side files are appended to.
  static int runs = 0;
  const std::string run_dir = p.dir + "/run" + std::to_string(++runs);
  std::filesystem::create_directories(run_dir);
  const std::string due_file = run_dir + "/due", sent_file = run_dir + "/sent";

  // camcast-recv on ephemeral ports; it names them on its first line.
  support::child_process recv;
  support::spawn_options recv_options;
  recv_options.stderr_path = run_dir + "/recv.err";
  startChild(recv, {p.recv, "-p", "0", "-a", "127.0.0.1", "--http", "127.0.0.1:0"}, recv_options);
  const std::string listening =
      support::waitForLine(recv_options.stderr_path, "camcast-recv: listening on", 10s);
  if (listening.empty()) die("camcast-recv did not start");
  unsigned data_port = 0, http_port = 0;
  {
    const std::string& l = listening;
    const size_t tcp_at = l.find("127.0.0.1:");
    const size_t http_at = l.find("http://127.0.0.1:");
    if (tcp_at == std::string::npos || http_at == std::string::npos) die("unexpected line: " + l);
    data_port = static_cast<unsigned>(std::stoul(l.substr(tcp_at + 10)));
    http_port = static_cast<unsigned>(std::stoul(l.substr(http_at + 17)));
  }

  // The stream's client: a part is complete once the next one's boundary came.
  support::mjpeg_viewer client;
  if (std::string why; !client.start(static_cast<int>(http_port), "/stream.mjpg", why))
    die("camcast-recv's stream: " + why);

  // One pair of readings, taken together, ties the browser's clock
  // (CLOCK_REALTIME) to the monotonic one of everything else.
  timespec rt0, mono, rt1;
  clock_gettime(CLOCK_REALTIME, &rt0);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &rt1);
  const double realtime_minus_mono_ms =
      ((static_cast<double>(rt0.tv_sec) + static_cast<double>(rt1.tv_sec)) * 1e3 / 2 +
       (static_cast<double>(rt0.tv_nsec) + static_cast<double>(rt1.tv_nsec)) / 2e6) -
      (static_cast<double>(mono.tv_sec) * 1e3 + static_cast<double>(mono.tv_nsec) / 1e6);

  std::vector<std::string> args = {p.camcast,
                                   "-d",
                                   "/dev/video0",
                                   "-o",
                                   run_dir + "/frame.jpg",
                                   "-f",
                                   "1",
                                   "-W",
                                   std::to_string(w),
                                   "-H",
                                   std::to_string(h),
                                   "-q",
                                   std::to_string(kQuality),
                                   "-i",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(data_port)};
  if (tcp) {
    args.push_back("-t");
    args.push_back("1");
  }
  char fps[32];
  std::snprintf(fps, sizeof fps, "%g", camera_fps);
  support::child_process camcast;
  support::spawn_options camcast_options;
  camcast_options.env = {{"LD_PRELOAD", p.vcam + ":" + p.probe},
                         {"VCAM_STAMP", due_file},
                         {"VCAM_FPS", fps},
                         {"VCAM_FORMATS", "YUYV"},
                         {"CAMCAST_SEND_PROBE", sent_file}};
  camcast_options.stderr_path = run_dir + "/camcast.err";
  startChild(camcast, args, camcast_options);

  // The page of camcast's camera exists once its first image has come. The
  // page ends when its input does.
  support::child_process browser;
  support::spawn_options browser_options;
  browser_options.stdin_pipe = true;
  browser_options.stdout_path = run_dir + "/paint.out";
  browser_options.stderr_fd = 2;
  startChild(browser,
             {"node", p.paint, "http://127.0.0.1:" + std::to_string(http_port) + "/", chromium},
             browser_options);
  if (support::waitForLine(browser_options.stdout_path, "ready", 60s).empty())
    die("the browser page did not start");

  // The browser's first image; frames are counted from a second on to the
  // end of the window.
  usleep(1000000);
  const int64_t t1 = monoNs();
  const int64_t cpu1 = support::processCpuNs(camcast.pid());
  // How late a sleeper on this host wakes meanwhile, with camcast's timer
  // slack: the part of every pause that is the machine's, not camcast's.
  std::atomic<bool> window_open{true};
  std::thread waker([&] {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (int i = 0; window_open && i < 100000; ++i) {
      timespec target;
      clock_gettime(CLOCK_MONOTONIC, &target);
      const int64_t want =
          static_cast<int64_t>(target.tv_sec) * 1000000000LL + target.tv_nsec + 3000000;
      target = {static_cast<time_t>(want / 1000000000LL), static_cast<long>(want % 1000000000LL)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr);
      r.wake_late_us.push_back(static_cast<double>(monoNs() - want) / 1e3);
    }
  });
  usleep(static_cast<useconds_t>(seconds * 1e6));
  const int64_t t2 = monoNs();
  const int64_t cpu2 = support::processCpuNs(camcast.pid());
  window_open = false;
  waker.join();
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &r.load) != 1) r.load = 0;
    std::fclose(f);
  }
  // Long enough for the last frame of the window to reach the page.
  usleep(700000);
  stopChild(camcast);
  for (const auto& l : support::readLines(camcast_options.stderr_path))
    if (l.rfind("Connected to", 0) != 0) std::fprintf(stderr, "camcast: %s\n", l.c_str());

  browser.closeStdin();
  if (support::waitForLine(browser_options.stdout_path, "end", 20s).empty())
    std::fprintf(stderr, "latency_bench: the page did not end in time\n");
  stopChild(browser);
  client.stop();
  stopChild(recv);

  // Per frame, by sequence number.
  std::map<uint32_t, frame_times> frames;
  std::vector<std::pair<int64_t, uint32_t>> by_taken;
  for (const auto& l : readLines(due_file)) {
    unsigned long long s = 0;
    long long due = 0, taken = 0;
    if (std::sscanf(l.c_str(), "%llu %lld %lld", &s, &due, &taken) != 3) continue;
    frames[static_cast<uint32_t>(s)] = {due, taken, {}, {}, {}, {}, 0};
    by_taken.push_back({taken, static_cast<uint32_t>(s)});
  }
  // (a): a fragment belongs to the frame handed out last before it.
  for (const auto& l : readLines(sent_file)) {
    long long t = 0, n = 0;
    int last = 0;
    if (std::sscanf(l.c_str(), "%lld %lld %d", &t, &n, &last) != 3) continue;
    auto it = std::upper_bound(by_taken.begin(), by_taken.end(),
                               std::make_pair(static_cast<int64_t>(t), ~0u));
    if (it == by_taken.begin()) continue;
    frame_times& f = frames[std::prev(it)->second];
    if (!f.first) f.first = t;
    if (last && !f.a) f.a = t;
  }
  // (b): by the stamp in each image the client received.
  std::vector<double> decode;
  const std::vector<support::mjpeg_part> parts = client.takeParts();
  auto frameOf = [&](uint32_t stamp) -> frame_times* {
    // The stamp holds the low 16 bits; a run is far shorter than 65536 frames.
    auto it = frames.find(stamp);
    return it == frames.end() ? nullptr : &it->second;
  };
  for (const auto& part : parts) {
    double ms = 0;
    const auto stamp = stampOf(bytes(part.body.begin(), part.body.end()), &ms);
    if (!stamp) continue;
    decode.push_back(ms);
    if (frame_times* f = frameOf(*stamp); f && !f->b) {
      // steady_clock is CLOCK_MONOTONIC, the clock of every other time here.
      f->b = std::chrono::duration_cast<std::chrono::nanoseconds>(part.when.time_since_epoch())
                 .count();
      f->size = part.body.size();
    }
  }
  r.decode_ms = percentile(decode, 50);
  // (c): the browser's readings.
  for (const auto& l : support::readLines(browser_options.stdout_path)) {
    unsigned s = 0;
    double ms = 0;
    if (std::sscanf(l.c_str(), "paint %u %lf", &s, &ms) == 2) {
      if (frame_times* f = frameOf(s); f && !f->c)
        f->c = static_cast<int64_t>(std::llround((ms - realtime_minus_mono_ms) * 1e6));
    } else if (std::sscanf(l.c_str(), "refresh %lf", &ms) == 1) {
      r.refresh_ms = ms;
    }
  }

  const double pause_ms = tcp ? 7.0 : 3.0;
  size_t fragments = 0, counted = 0;
  for (const auto& [seq, f] : frames) {
    if (f.taken < t1 || f.taken >= t2) continue;
    ++r.taken;
    if (!f.a || !f.first) {
      ++r.not_sent;
      continue;
    }
    r.due_a.push_back(static_cast<double>(*f.a - f.due) / 1e6);
    r.due_taken.push_back(static_cast<double>(f.taken - f.due) / 1e6);
    r.taken_first.push_back(static_cast<double>(*f.first - f.taken) / 1e6);
    // The image is painted before the next one is published: the browser did
    // not wait for the next part to show this one.
    if (auto next = frames.find(seq + 1); f.c && next != frames.end() && next->second.b) {
      ++r.painted_pairs;
      if (*f.c < *next->second.b) ++r.painted_in_time;
    }
    if (!f.b) {
      ++r.not_published;
      continue;
    }
    const size_t n = (f.size + 8499) / 8500;
    fragments += n;
    // Time between the first and the last fragment beyond the pauses between
    // them: scheduling delay at the end of a pause, and the sends themselves.
    if (n > 1)
      r.overrun.push_back(static_cast<double>(*f.a - *f.first) / 1e6 -
                          pause_ms * static_cast<double>(n - 1));
    ++counted;
    const double floor_ms = r.encode_ms + pause_ms * static_cast<double>(n);
    r.floor_ms.push_back(floor_ms);
    r.a_b.push_back(static_cast<double>(*f.b - *f.a) / 1e6);
    r.due_b.push_back(static_cast<double>(*f.b - f.due) / 1e6);
    r.ratio_b.push_back(r.due_b.back() / floor_ms);
    if (!f.c) {
      ++r.not_painted;
      continue;
    }
    r.b_c.push_back(static_cast<double>(*f.c - *f.b) / 1e6);
    r.due_c.push_back(static_cast<double>(*f.c - f.due) / 1e6);
    r.ratio_c.push_back(r.due_c.back() / floor_ms);
  }
  if (r.b_c.empty() && !r.due_b.empty())
    std::fprintf(stderr, "latency_bench: %s: the page showed none of the published images\n",
                 r.name.c_str());
  r.fragments = counted ? static_cast<double>(fragments) / static_cast<double>(counted) : 0;
  r.window_due = static_cast<size_t>(std::llround(static_cast<double>(t2 - t1) / 1e9 * camera_fps));
  if (r.taken > 0 && cpu1 >= 0 && cpu2 >= 0)
    r.cpu_ms_per_frame = static_cast<double>(cpu2 - cpu1) / 1e6 / static_cast<double>(r.taken);
  return r;
}

// --- peers ------------------------------------------------------------------

struct peer_result {
  double cpu_ms = NAN;
  double bytes_per_frame = 0;
};

// Feeds frames through a pipe and counts the JPEG images that come out (each
// ends with FF D9, which entropy-coded data never holds). CPU is sampled once
// `warm` images are out and again after `count` more, with the pipe empty
// both times. With a period, the measured frames come at that pace, as a
// camera's do (a program that waits between frames finds its caches cold);
// without, as fast as the program takes them.
peer_result peerCpu(const std::vector<std::string>& argv, const std::vector<bytes>& frames,
                    int warm, int count, int64_t period_ns) {
  support::child_process c;
  support::spawn_options o;
  o.stdin_pipe = true;
  o.stdout_pipe = true;
  o.stderr_fd = 2;
  startChild(c, argv, o);
  std::atomic<int> images{0};
  std::atomic<size_t> out_bytes{0};
  std::thread reader([&] {
    uint8_t buf[65536];
    bool ff = false;
    for (;;) {
      const ssize_t n = read(c.stdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      out_bytes += static_cast<size_t>(n);
      for (ssize_t i = 0; i < n; ++i) {
        if (ff && buf[i] == 0xD9) ++images;
        ff = buf[i] == 0xFF;
      }
    }
  });
  auto feed = [&](int from, int n, int64_t period) {
    const int64_t start = monoNs();
    for (int i = from; i < from + n; ++i) {
      const int64_t due = start + period * (i - from);
      if (const int64_t left = due - monoNs(); left > 0)
        usleep(static_cast<useconds_t>(left / 1000));
      const bytes& f = frames[static_cast<size_t>(i) % frames.size()];
      if (!c.writeStdin(f.data(), f.size())) return false;
    }
    return true;
  };
  auto waitImages = [&](int n) {
    for (int i = 0; i < 3000 && images < n; ++i) usleep(10000);  // at most 30 s
    return images >= n;
  };
  peer_result r;
  if (feed(0, warm, 0) && waitImages(warm)) {
    const int64_t cpu1 = support::processCpuNs(c.pid());
    const size_t bytes1 = out_bytes;
    if (feed(warm, count, period_ns) && waitImages(warm + count)) {
      const int64_t cpu2 = support::processCpuNs(c.pid());
      r.cpu_ms = static_cast<double>(cpu2 - cpu1) / 1e6 / count;
      r.bytes_per_frame = static_cast<double>(out_bytes - bytes1) / count;
    }
  }
  c.closeStdin();
  // Let it end on its own after the end of input, then make sure.
  c.wait(300ms);
  stopChild(c);
  reader.join();
  return r;
}

// --- camcast's own CPU, part by part -----------------------------------------

struct cpu_parts {
  double convert = 0, jpeg_write = 0, read_back = 0, udp_send = 0, pause = 0;
  double vcam_frame = 0;  // vcam's making of a frame, which runs in camcast's process
};

cpu_parts camcastParts(const std::string& dir, uint32_t w, uint32_t h) {
  const std::string file = dir + "/parts.jpg";
  settings.width = static_cast<int32_t>(w);
  settings.height = static_cast<int32_t>(h);
  settings.input_format = INPUT_YUYV;
  settings.jpegQuality = kQuality;
  settings.jpegFilename = file.c_str();
  const bytes frame = stampedYuyv(w, h, 3);
  bytes rgb(static_cast<size_t>(w) * h * 3);
  // A socket nobody reads: the datagrams are dropped once it is full, after
  // the sender has paid for them.
  const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  bytes msg(8504, 0x55);
  std::vector<double> convert, write, back, send, pause, made;
  bytes bars(frame.size()), out(frame.size());
  vcam::render_bars(bars.data(), V4L2_PIX_FMT_YUYV, w, h, w * 2);
  for (int i = 0; i < 15; ++i) {
    // As vcam does at a dequeue: the shared bars copied, the counter and the stamp drawn.
    int64_t t = threadCpuNs();
    std::memcpy(out.data(), bars.data(), out.size());
    vcam::render_counter(out.data(), V4L2_PIX_FMT_YUYV, w, h, w * 2, static_cast<uint32_t>(i));
    vcam::stamp_draw(out.data(), V4L2_PIX_FMT_YUYV, w, h, w * 2, static_cast<uint32_t>(i));
    made.push_back(static_cast<double>(threadCpuNs() - t) / 1e6);
    t = threadCpuNs();
    YUV422toRGB888(static_cast<int32_t>(w), static_cast<int32_t>(h), frame.data(), rgb.data());
    int64_t u = threadCpuNs();
    convert.push_back(static_cast<double>(u - t) / 1e6);
    jpegWrite(rgb.data());
    t = threadCpuNs();
    write.push_back(static_cast<double>(t - u) / 1e6);
    struct stat st;
    stat(file.c_str(), &st);
    bytes image(static_cast<size_t>(st.st_size));
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f || std::fread(image.data(), 1, image.size(), f) != image.size()) die("read back");
    std::fclose(f);
    u = threadCpuNs();
    back.push_back(static_cast<double>(u - t) / 1e6);
    send_msg("127.0.0.1", port, msg.data(), static_cast<int>(msg.size()));
    t = threadCpuNs();
    send.push_back(static_cast<double>(t - u) / 1e6);
    pacePause(3000);
    u = threadCpuNs();
    pause.push_back(static_cast<double>(u - t) / 1e6);
  }
  close(sink);
  return {percentile(convert, 50), percentile(write, 50), percentile(back, 50),
          percentile(send, 50),    percentile(pause, 50), percentile(made, 50)};
}

bool onPath(const std::string& program) { return !support::findOnPath(program).empty(); }

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

int run(int argc, char** argv) {
  // latency_bench [SECONDS [RUN]]: the measured window of each latency run;
  // RUN ("1280x720 UDP", "1280x720 TCP at 59 fps") picks one, and skips the
  // CPU comparison.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
  const std::string only = argc > 2 ? argv[2] : "";
  signal(SIGPIPE, SIG_IGN);
  // camcast's JPEG file (and the side files) on tmpfs, as a deployment that
  // cares about latency keeps it: on a disk file system the truncation and
  // rewrite of every frame cost about 0.6 ms more at the median and stall
  // for as long as the disk is busy. LATENCY_DIR puts them elsewhere.
  const char* base = std::getenv("LATENCY_DIR");
  if (!base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const support::temp_dir work("latency-bench", base);
  paths p{CAMCAST_BIN,
          CAMCAST_RECV_BIN,
          VCAM_LIB,
          SEND_PROBE_LIB,
          SOURCE_DIR "/bench/latency/paint.mjs",
          SOURCE_DIR "/tests/http/browser/deps.sh",
          work.path};

  // Chromium and playwright-core, as the browser test finds and installs them.
  std::string chromium;
  {
    // Its messages (why there is no browser) go to this program's stderr.
    const support::run_result d = support::runProgram({"bash", p.deps}, {}, 10min);
    std::fputs(d.err.c_str(), stderr);
    chromium = trim(d.out);
    if (d.status() != 0 || chromium.empty()) {
      std::printf("latency: skipped, no browser (see the line above)\n");
      return 0;
    }
  }

  struct size_case {
    uint32_t w, h;
  };
  const size_case sizes[] = {{640, 480}, {1280, 720}};
  std::vector<run_result> runs;
  for (const auto& s : sizes)
    for (bool tcp : {false, true}) {
      const std::string name =
          std::to_string(s.w) + "x" + std::to_string(s.h) + (tcp ? " TCP" : " UDP");
      if (only.empty() || only == name)
        runs.push_back(latencyRun(p, chromium, s.w, s.h, tcp, kCameraFps, seconds));
    }
  // A camera faster than camcast can send: every frame waits in the driver
  // while the one before it is encoded and sent, the cost of taking one
  // frame at a time.
  const std::string fast = "1280x720 TCP at 59 fps";
  if (only.empty() || only == fast)
    runs.push_back(latencyRun(p, chromium, 1280, 720, true, 59.0, seconds));

  std::printf(
      "Latency, camera (vcam, %g fps unless named, YUYV, stamped) -> camcast (q%d) -> camcast-recv "
      "-> "
      "Chromium\n",
      kCameraFps, kQuality);
  std::printf(
      "ms, p50 p95 p99; floor = conversion + libjpeg encode to memory + the mandated pauses\n\n");
  for (const auto& r : runs) {
    std::printf(
        "%s: %zu frames in the window (%zu due at %g fps), %.1f fragments an image, encode %.2f "
        "ms, "
        "decode %.2f ms, page refresh %.1f ms\n",
        r.name.c_str(), r.taken, r.window_due, r.fps, r.fragments, r.encode_ms, r.decode_ms,
        r.refresh_ms);
    std::printf("  due -> (a) last fragment sent   %s\n", pct3(r.due_a).c_str());
    std::printf("    due -> handed out by vcam     %s\n", pct3(r.due_taken, "%7.2f").c_str());
    std::printf(
        "    handed out -> first fragment  %s   (conversion, jpegWrite, read-back%s; encode alone "
        "%.2f)\n",
        pct3(r.taken_first, "%7.2f").c_str(),
        r.name.find("TCP") != std::string::npos ? ", the first header and its 2 ms pause" : "",
        r.encode_ms);
    std::printf("    first -> last beyond pauses   %s   (images of 2+ fragments)\n",
                pct3(r.overrun, "%7.2f").c_str());
    std::printf("  (a) -> (b) published by recv    %s\n", pct3(r.a_b, "%7.2f").c_str());
    std::printf("  (b) -> (c) painted in Chromium  %s\n", pct3(r.b_c).c_str());
    std::printf("  due -> (c) total                %s\n", pct3(r.due_c).c_str());
    std::printf("  floor                           %s\n", pct3(r.floor_ms).c_str());
    std::printf("  due -> (b) / floor              %s   (goal p50 <= 1.10, p99 <= 1.50)\n",
                pct3(r.ratio_b, "%7.2f").c_str());
    std::printf("  due -> (c) / floor              %s\n", pct3(r.ratio_c, "%7.2f").c_str());
    std::printf(
        "  (b) -> (c) p50 / (refresh + decode) %.2f   (goal <= 1.00); painted before the next "
        "image "
        "was published: %zu of %zu\n",
        percentile(r.b_c, 50) / (r.refresh_ms + r.decode_ms), r.painted_in_time, r.painted_pairs);
    std::printf("  host: load average %.1f; a 3 ms sleep (timer slack 1 us) woke late by %s us\n",
                r.load, pct3(r.wake_late_us, "%.0f").c_str());
    std::printf(
        "  lost or skipped: camera frames not taken %zd of %zu; taken, not sent %zu; sent, not "
        "published %zu; published, not painted %zu\n",
        // A frame at the window's edge can make one more than the window's share.
        std::max<ssize_t>(0, static_cast<ssize_t>(r.window_due) - static_cast<ssize_t>(r.taken)),
        r.window_due, r.not_sent, r.not_published, r.not_painted);
  }

  // The grid and the camera's page with 1 and 16 cameras, side by side
  // (bench/latency/grid.mjs); RUN "grid" runs it alone.
  if (only.empty() || only == "grid") {
#ifdef FEEDER_BIN
    std::printf("\n");
    std::fflush(stdout);
    const support::run_result g =
        support::runProgram({"node", SOURCE_DIR "/bench/latency/grid.mjs", CAMCAST_RECV_BIN,
                             FEEDER_BIN, chromium, std::to_string(seconds)},
                            {}, 10min);
    std::fputs(g.out.c_str(), stdout);
    std::fputs(g.err.c_str(), stderr);
    if (g.status() != 0) std::printf("grid: failed (status %d), see above\n", g.status());
#else
    std::printf("\ngrid: skipped, built without the tests (camcast-feeder plays its cameras)\n");
#endif
  }
  if (!only.empty()) return 0;
  std::printf(
      "\nCPU per frame (ms, all threads, from schedstat, start-up left out), the same frames, the "
      "peers "
      "fed at %g fps like camcast's camera\n",
      kCameraFps);
  const bool have_ffmpeg = onPath("ffmpeg"), have_gst = onPath("gst-launch-1.0");
  if (!have_ffmpeg) std::printf("ffmpeg: not installed, left out\n");
  if (!have_gst) std::printf("gst-launch-1.0: not installed, left out\n");
  for (const auto& s : sizes) {
    std::vector<bytes> frames;
    for (uint32_t i = 0; i < 30; ++i) frames.push_back(stampedYuyv(s.w, s.h, i));
    const std::string wh = std::to_string(s.w) + "x" + std::to_string(s.h);
    const int count = s.w > 640 ? 60 : 120;
    // Each peer three times, the median kept: a busy host moves single runs.
    auto median3 = [&](const std::vector<std::string>& argv, int64_t period) {
      if (!onPath(argv[0])) return peer_result{};
      std::vector<peer_result> v;
      for (int i = 0; i < 3; ++i)
        v.push_back(peerCpu(argv, frames, 10, period ? 58 : count, period));
      std::sort(v.begin(), v.end(),
                [](const peer_result& x, const peer_result& y) { return x.cpu_ms < y.cpu_ms; });
      return v[1];
    };
    const std::vector<std::string> ffmpeg = {"ffmpeg",
                                             "-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-f",
                                             "rawvideo",
                                             "-pix_fmt",
                                             "yuyv422",
                                             "-video_size",
                                             wh,
                                             "-framerate",
                                             "30",
                                             "-i",
                                             "pipe:0",
                                             "-threads",
                                             "1",
                                             "-filter_threads",
                                             "1",
                                             "-c:v",
                                             "mjpeg",
                                             "-q:v",
                                             "5",
                                             "-flush_packets",
                                             "1",
                                             "-f",
                                             "image2pipe",
                                             "pipe:1"};
    const std::vector<std::string> gstreamer = {"gst-launch-1.0",
                                                "-q",
                                                "fdsrc",
                                                "fd=0",
                                                "blocksize=" + std::to_string(frames[0].size()),
                                                "!",
                                                "rawvideoparse",
                                                "format=yuy2",
                                                "width=" + std::to_string(s.w),
                                                "height=" + std::to_string(s.h),
                                                "framerate=30/1",
                                                "!",
                                                "videoconvert",
                                                "!",
                                                "video/x-raw,format=I420",
                                                "!",
                                                "jpegenc",
                                                "quality=" + std::to_string(kQuality),
                                                "!",
                                                "fdsink",
                                                "fd=1"};
    // At the camera's pace, as camcast runs; and flat out, for comparison.
    const auto camera_period = static_cast<int64_t>(1e9 / kCameraFps);
    const peer_result ff = median3(ffmpeg, camera_period), gst = median3(gstreamer, camera_period);
    const peer_result ff_flat = median3(ffmpeg, 0), gst_flat = median3(gstreamer, 0);
    std::printf("%s flat out: ffmpeg %.2f, GStreamer %.2f\n", wh.c_str(), ff_flat.cpu_ms,
                gst_flat.cpu_ms);
    const cpu_parts parts = camcastParts(p.dir, s.w, s.h);
    for (const auto& r : runs) {
      if (r.name.rfind(wh, 0) != 0) continue;
      std::printf(
          "%s: camcast %.2f, ffmpeg %.2f (%.0f B/frame), GStreamer %.2f (%.0f B/frame); "
          "camcast / ffmpeg %.2f (goal <= 0.50), camcast / GStreamer %.2f\n",
          r.name.c_str(), r.cpu_ms_per_frame, ff.cpu_ms, ff.bytes_per_frame, gst.cpu_ms,
          gst.bytes_per_frame, r.cpu_ms_per_frame / ff.cpu_ms, r.cpu_ms_per_frame / gst.cpu_ms);
    }
    std::printf(
        "%s camcast's parts (thread CPU, ms): conversion %.2f, jpegWrite (libjpeg + file) %.2f, "
        "read-back %.3f, one datagram (socket, bind, send, close) %.3f, one 3000 us pause %.3f; "
        "and vcam's frame, counted in camcast's CPU above, %.3f\n",
        wh.c_str(), parts.convert, parts.jpeg_write, parts.read_back, parts.udp_send, parts.pause,
        parts.vcam_frame);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // bench_failure, or the temporary folder that could not be made.
    std::fprintf(stderr, "latency_bench: %s\n", e.what());
    return 1;
  }
}
