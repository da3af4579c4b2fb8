// camcast beside µStreamer (Debian's ustreamer), in one run on the same vcam:
// the same size, format, picture (VCAM_PATTERN=scene), camera rate (30 fps)
// and JPEG quality (80). Each program runs alone on its own vcam (preloaded,
// so vcam's share of the work counts in each program alike) and delivers
// every frame over one TCP connection on the loopback to this program:
// camcast to a fragment-stream sink, µStreamer to a /stream client.
//
// CPU per frame comes from /proc/PID/task/*/schedstat (every thread's time on
// a CPU), sampled twice in the steady state, over the frames the client got
// between the samples. Each program runs three times in turn, the median
// kept: the machine is shared and busy.
//
// Then the pace: 1920x1080 scene Motion-JPEG at 30 fps, camcast -f 3 to the
// real camcast-recv over TCP and over UDP at several --fragment-pause
// values: the rate reached and the images lost.
//
//   peers_bench [SECONDS [ONLY]]   SECONDS measured per run (default 5); ONLY
//   picks the cases whose name holds it ("YUYV", "1920x1080", "pace"), and the
//   aims are then left out. PEERS_BENCH_PATTERN=bars: flat bars in place of
//   the scene.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// vcam, camcast and ustreamer are all given this quality in the side-by-side runs, so that the
// encoders do comparable work and the ready-made Motion-JPEG pictures weigh the same.
constexpr int kQuality = 80;
// Sets vcam's rate while flat_out is false, and is also the yardstick of the pace runs, where a
// pause counts as kept from 29.5 fps up.
constexpr int kCameraFps = 30;
// An odd count gives median() a true middle run when none has failed.
constexpr int kRounds = 3;

double secondsSince(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The body of GET target (HTTP/1.0), read to the end within limit; empty on failure.
std::string httpGet(uint16_t port, const std::string& target, std::chrono::milliseconds limit) {
  const int s = support::connectLoopback(port);
  if (s < 0) return "";
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string data;
  bool whole = false;
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    // The request is HTTP/1.0, so the server's closing of the connection marks the end of the
    // body. Only a recv of 0 sets whole; running into the deadline or a read error leaves it
    // false, and a partial body is thrown away.
    const auto deadline = clock_type::now() + limit;
    char buffer[16384];
    while (clock_type::now() < deadline) {
      pollfd p{s, POLLIN, 0};
      // Waiting in steps of 100 ms brings the loop back to the deadline check while the server is
      // silent.
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) {
        whole = n == 0;
        break;
      }
      data.append(buffer, static_cast<size_t>(n));
    }
  }
  close(s);
  const size_t body = data.find("\r\n\r\n");
  const bool http = data.compare(0, 9, "HTTP/1.0 ") == 0 || data.compare(0, 9, "HTTP/1.1 ") == 0;
  if (!whole || body == std::string::npos || !http) return "";
  // The status code starts after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" is read
  // as 200.
  if (std::atoi(data.c_str() + 9) != 200) return "";
  return data.substr(body + 4);
}

// The number after "name": in a flat JSON text; -1 when it is not there.
double jsonNumber(const std::string& json, const std::string& name) {
  // Both quotes and the colon are part of the search, so a name cannot match inside a longer one.
  const size_t at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return -1;
  // The 3 covers the two quotes and the colon: for images_complete, 15 characters long, the number
  // is read 18 characters after the match.
  return std::atof(json.c_str() + at + name.size() + 3);
}

// Counts the frames a client receives, on a thread of its own.
class frame_client {
 public:
  // The thread's body uses members of the derived class, which are already gone when this
  // destructor runs. A derived class must therefore have its thread stopped earlier: fragment_sink
  // does so in its own destructor, and runUstreamer calls stop() on its stream_client. This call
  // then finds nothing left to join.
  virtual ~frame_client() { stop(); }
  uint64_t frames() const { return frames_.load(); }
  bool failed() const { return failed_.load(); }
  // May be called again, since a joined thread is no longer joinable. It blocks until the body
  // next looks at stopping_, so a body must not wait for long without checking it.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 protected:
  // To be called once per object: stopping_ is not set back, and assigning over a thread that is
  // still joinable would end the program.
  void run(std::function<void()> body) {
    thread_ = std::thread([body] { body(); });
  }
  // Written by the client's thread while sample() reads them from the main thread, hence atomic.
  std::atomic<uint64_t> frames_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stopping_{false};

 private:
  std::thread thread_;
};

// camcast's receiver: one TCP connection of fragment records, reassembled.
class fragment_sink : public frame_client {
 public:
  // Port 0 leaves the choice to the system, so port() has a meaning only after open() has
  // succeeded.
  bool open() { return support::receiverOpen(rx_, support::transport_kind::tcp, "127.0.0.1", 0); }
  uint16_t port() const { return rx_.port; }
  void start() {
    run([this] {
      while (!stopping_) {
        std::vector<support::received_image> images;
        support::receiverPoll(rx_, 100, images);
        // One poll may complete several images or none. A corrupt stream is not repaired: it sets
        // failed_, which sample() sees as a count of UINT64_MAX and reports as a failed run.
        frames_ += images.size();
        if (rx_.corrupt) failed_ = true;
      }
    });
  }
  ~fragment_sink() override {
    // The thread polls rx_, so it has to be joined before the receiver is closed.
    stop();
    support::receiverClose(rx_);
  }

 private:
  support::test_receiver rx_;
};

// µStreamer's /stream: a multipart reply, each part's length in its head.
class stream_client : public frame_client {
 public:
  explicit stream_client(uint16_t port) : port_(port) {}
  // The thread goes through the reply in two alternating states: collecting a head in data until
  // its blank line, or counting down skip through a picture's body. A frame counts once its last
  // byte has come, and the picture itself is not looked at.
  void start() {
    run([this] {
      const int s = support::connectLoopback(port_);
      const std::string request = "GET /stream HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      if (s < 0 || send(s, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        failed_ = true;
        if (s >= 0) close(s);
        return;
      }
      std::string data;
      size_t skip = 0;  // body bytes of the current part still to come
      bool in_head = true;
      std::vector<char> buffer(1 << 20);
      while (!stopping_) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(s, buffer.data(), buffer.size(), 0);
        // The end of the stream does not set failed_. The count stops growing instead, which
        // sample() notices when no frame came between its two readings.
        if (n <= 0) break;
        size_t at = 0;
        const size_t got = static_cast<size_t>(n);
        while (at < got) {
          // Body bytes are only counted, not copied into data, which keeps this client's own work
          // per frame small. With 48000 bytes outstanding and 60000 received, 48000 are passed
          // over, the frame is counted, and the other 12000 go on to the head parser.
          if (skip > 0) {
            const size_t take = std::min(skip, got - at);
            skip -= take;
            at += take;
            if (skip == 0) ++frames_;
            continue;
          }
          // A part's head (or the reply's), up to its blank line.
          data.append(buffer.data() + at, got - at);
          // All the rest of the read is now in data, and the loop below takes out as many heads
          // and bodies as it holds. An unfinished head stays there and is joined with the next
          // read.
          at = got;
          for (;;) {
            const size_t end = data.find("\r\n\r\n");
            if (end == std::string::npos) break;
            const std::string head = data.substr(0, end);
            data.erase(0, end + 4);
            const size_t length_at = head.find("Content-Length: ");
            // The first blank line closes the head of the HTTP reply, which is no part of the
            // stream and must not count as a frame even if it carries a length.
            if (in_head) {
              in_head = false;  // the reply's own head
              continue;
            }
            // A head without a length gives no body to skip, so parsing goes on at the next blank
            // line. The search runs over the whole head, so the line end and boundary left from
            // the part before do no harm.
            if (length_at == std::string::npos) continue;
            const size_t length = std::strtoul(head.c_str() + length_at + 16, nullptr, 10);
            // Part of the picture usually arrives together with its head. For a length of 50000
            // with 2000 bytes in data, those 2000 are erased and skip becomes 48000. data is then
            // empty, so the next read starts in the skipping state.
            const size_t have = std::min(length, data.size());
            data.erase(0, have);
            if (have == length) {
              ++frames_;
            } else {
              skip = length - have;
              break;
            }
          }
        }
      }
      close(s);
    });
  }

 private:
  uint16_t port_;
};

// --- the side-by-side runs ---------------------------------------------------------

struct bench_case {
  // Printed as the heading of the results, and also the text that ONLY is searched in.
  const char* name;
  // Also handed to v4l2-ctl as its pixel format, so it has to be a name that both understand.
  const char* vcam_format;  // VCAM_FORMATS
  int camcast_format;       // -f
  const char* ustreamer_format;
  int width, height;
};

// The order matters: main() takes the aims from rows 0, 1 and 3 by number, and runPace() uses row
// 3 for its size and format. A new case belongs at the end unless those indices change too.
const bench_case kCases[] = {
    {"YUYV 640x480 (encode)", "YUYV", 1, "YUYV", 640, 480},
    {"YUYV 1280x720 (encode)", "YUYV", 1, "YUYV", 1280, 720},
    {"MJPG 1280x720 (passthrough)", "MJPG", 3, "MJPEG", 1280, 720},
    {"MJPG 1920x1080 (passthrough)", "MJPG", 3, "MJPEG", 1920, 1080},
};

// The values are used as indices: main() casts its loop counter to this type and reads the results
// as m[0] to m[4]. kProgramNames must keep the same order and kPrograms the same count.
enum class program { camcast, camcast_default_pause, ustreamer_one, ustreamer_default, vcam };
const char* const kProgramNames[] = {"camcast", "camcast (pause 3000)", "ustreamer -w 1",
                                     "ustreamer", "vcam alone"};
constexpr int kPrograms = 5;

// A default-constructed value stands for a failed run. The early returns fill it by position as
// {false, NAN, NAN, text}, so the order of the fields is part of its use.
struct measured {
  bool ok = false;
  double cpu_ms = NAN;  // per frame
  double fps = NAN;
  std::string error;
};

// The picture: scene, or PEERS_BENCH_PATTERN (bars) for a comparison with
// flat colour bars.
const char* pattern() {
  const char* p = std::getenv("PEERS_BENCH_PATTERN");
  // A variable that is set but empty is treated like one that is not set.
  return p != nullptr && *p != '\0' ? p : "scene";
}

// A camera that always has the next frame ready (VCAM_FPS=max), for the
// rate each program reaches.
bool flat_out = false;

// The folders of the runs under way, removed when the benchmark is stopped.
std::vector<std::string> live_dirs;

// A run's folder, listed while it lives.
struct run_dir {
  support::temp_dir dir;
  explicit run_dir(const std::string& prefix, const std::string& base) : dir(prefix, base) {
    // The path is listed only once temp_dir has been constructed, so stopped() finds just folders
    // that were really asked for.
    live_dirs.push_back(dir.path);
  }
  // Takes off the newest entry rather than looking for its own, so these objects must be destroyed
  // in the reverse order of their creation. As locals of runProgram() and runPace(), which run one
  // after another, they are.
  ~run_dir() { live_dirs.pop_back(); }
  std::string file(const std::string& name) const { return dir.file(name); }
};

// SIGINT or SIGTERM: the children of this process are ended and the run
// folders removed before it goes.
void stopped(int sig) {
  // The children are found by scanning /proc for processes whose parent is this one, so no list of
  // running programs has to be kept.
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      // Names such as "self" or "meminfo" turn into 0 here and are passed over.
      if (pid <= 0) continue;
      std::ifstream status(std::string("/proc/") + e->d_name + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("PPid:", 0) == 0) {
          // SIGKILL cannot be caught or put off. The children go before the folders do, so that
          // they do not keep writing into a folder that is being removed.
          if (std::atoi(line.c_str() + 5) == getpid()) kill(pid, SIGKILL);
          break;
        }
    }
    closedir(d);
  }
  for (const std::string& dir : live_dirs) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // With the default action back in place, raising the signal again ends the process by that
  // signal, so whoever started the benchmark sees it as interrupted and not as a normal exit.
  signal(sig, SIG_DFL);
  raise(sig);
}

support::env_list vcamEnv(const std::string& device, const bench_case& c) {
  // Preloading gives each program its own vcam at the path named by VCAM_PATH. Everything but that
  // path comes from the case and the shared settings, so the programs compared see the same
  // camera.
  return {{"LD_PRELOAD", VCAM_LIB},
          {"VCAM_PATH", device},
          {"VCAM_FORMATS", c.vcam_format},
          {"VCAM_SIZE", std::to_string(c.width) + "x" + std::to_string(c.height)},
          {"VCAM_FPS", flat_out ? "max" : std::to_string(kCameraFps)},
          {"VCAM_PATTERN", pattern()},
          {"VCAM_MJPEG_QUALITY", std::to_string(kQuality)}};
}

// Waits for the first frames, then samples CPU and frames over `seconds`;
// frames() gives the count so far, UINT64_MAX once the client failed.
measured sample(support::child_process& child, const std::function<uint64_t()>& frames,
                double seconds, const std::string& log) {
  measured m;
  const auto warm = clock_type::now();
  // Fifteen frames get the start-up cost out of the measurement: half a second at 30 fps, with 15
  // seconds as the limit. A failed client's UINT64_MAX is not below 15, so it ends the wait at
  // once and is caught by the next check.
  while (frames() < 15 && child.running() && secondsSince(warm) < 15)
    std::this_thread::sleep_for(20ms);
  if (frames() < 15 || frames() == UINT64_MAX || !child.running()) {
    m.error = "no frames came: " + support::readFile(log).substr(0, 600);
    return m;
  }
  // CPU time is read before the frame count here and again at the end, so both windows are shifted
  // alike and cover nearly the same stretch of time.
  const int64_t cpu0 = support::processCpuNs(child.pid());
  const uint64_t frames0 = frames();
  const auto t0 = clock_type::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int64_t cpu1 = support::processCpuNs(child.pid());
  const uint64_t frames1 = frames();
  // The rate is taken over the measured time and not over seconds, because a sleep may last longer
  // than asked on a busy machine.
  const double elapsed = secondsSince(t0);
  // A count that did not grow would make the division below meaningless. UINT64_MAX needs its own
  // test, since a client that fails during the window would otherwise look like one with a huge
  // number of frames.
  if (cpu0 < 0 || cpu1 < 0 || !child.running() || frames1 <= frames0 || frames1 == UINT64_MAX) {
    m.error = "the run failed: " + support::readFile(log).substr(0, 600);
    return m;
  }
  m.ok = true;
  // Nanoseconds to milliseconds, then shared among the frames: 600000000 ns over 150 frames is
  // 4.00 ms each. The same 150 frames in 5 s are 30 fps.
  m.cpu_ms = static_cast<double>(cpu1 - cpu0) / 1e6 / static_cast<double>(frames1 - frames0);
  m.fps = static_cast<double>(frames1 - frames0) / elapsed;
  return m;
}

measured sample(support::child_process& child, const frame_client& client, double seconds,
                const std::string& log) {
  // Folds the client's failure flag into the count, so that the sampling above needs just one
  // function to ask.
  return sample(
      child, [&client] { return client.failed() ? UINT64_MAX : client.frames(); }, seconds, log);
}

void endChild(support::child_process& child) {
  // SIGTERM gives the program a chance to shut down in order; one that is still there after 5
  // seconds is killed, so that it cannot take CPU from the next run.
  child.signal(SIGTERM);
  if (!child.wait(5s)) child.kill();
}

measured runCamcast(const bench_case& c, const std::string& dir, double seconds,
                    bool default_pause) {
  fragment_sink sink;
  // The sink has to listen before camcast starts: its port goes on camcast's command line, and the
  // connection needs something to reach.
  if (!sink.open()) return {false, NAN, NAN, "cannot listen"};
  sink.start();
  const std::string log = dir + "/camcast.log";
  std::vector<std::string> argv = {CAMCAST_BIN,
                                   "-d",
                                   dir + "/video0",
                                   "-o",
                                   dir + "/frame.jpg",
                                   "-f",
                                   std::to_string(c.camcast_format),
                                   "-m",
                                   "-W",
                                   std::to_string(c.width),
                                   "-H",
                                   std::to_string(c.height),
                                   "-q",
                                   std::to_string(kQuality),
                                   "-i",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(sink.port()),
                                   "-t",
                                   "1"};
  // Over TCP the kernel paces the stream; with the default pause camcast
  // also waits 3 ms after every fragment, the last 60 µs on the clock.
  if (!default_pause) argv.insert(argv.end(), {"--fragment-pause", "0"});
  support::child_process camcast;
  support::spawn_options options;
  options.env = vcamEnv(dir + "/video0", c);
  options.stdout_path = options.stderr_path = log;
  if (!camcast.start(argv, options)) return {false, NAN, NAN, camcast.error()};
  // The log is read inside sample(), while the run's folder still exists. The text travels in
  // m.error, because runProgram() removes the folder on return.
  measured m = sample(camcast, sink, seconds, log);
  endChild(camcast);
  return m;
}

measured runUstreamer(const bench_case& c, const std::string& dir, double seconds,
                      bool one_worker) {
  const std::string log = dir + "/ustreamer.log";
  support::child_process ustreamer;
  uint16_t port = 0;
  // The port was free when asked for; another program may take it first.
  for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
    port = support::freeLoopbackPort();
    std::vector<std::string> argv = {"ustreamer",
                                     "-d",
                                     dir + "/video0",
                                     "-m",
                                     c.ustreamer_format,
                                     "-r",
                                     std::to_string(c.width) + "x" + std::to_string(c.height),
                                     "-q",
                                     std::to_string(kQuality),
                                     "-s",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port)};
    if (one_worker) argv.insert(argv.end(), {"-w", "1"});
    support::spawn_options options;
    options.env = vcamEnv(dir + "/video0", c);
    options.stdout_path = options.stderr_path = log;
    if (!ustreamer.start(argv, options)) return {false, NAN, NAN, ustreamer.error()};
    const auto start = clock_type::now();
    // A reply from /state shows that the server is up. The wait also ends when the process exits,
    // as it may when its port is taken, or after 5 seconds.
    while (ustreamer.running() && httpGet(port, "/state", 1s).empty() && secondsSince(start) < 5)
      std::this_thread::sleep_for(50ms);
    // Port 0 marks the attempt as failed and lets the loop try another port. A program that runs
    // but has not answered keeps its port, and the warm-up in sample() decides about it.
    if (!ustreamer.running()) port = 0;
  }
  if (port == 0) return {false, NAN, NAN, "ustreamer did not start: " + support::readFile(log)};
  stream_client client(port);
  client.start();
  measured m = sample(ustreamer, client, seconds, log);
  client.stop();
  endChild(ustreamer);
  return m;
}

// vcam's own share: v4l2-ctl takes the same frames and does nothing with
// them (it prints one '<' per frame on its standard error).
measured runVcamAlone(const bench_case& c, const std::string& dir, double seconds) {
  const std::string log = dir + "/v4l2-ctl.log";
  support::child_process reader;
  support::spawn_options options;
  options.env = vcamEnv(dir + "/video0", c);
  options.stdout_path = options.stderr_path = log;
  // The count is only there to outlast the run: a million frames at 30 fps take more than nine
  // hours, and endChild() stops the reader long before.
  if (!reader.start({"v4l2-ctl", "-d", dir + "/video0",
                     "--set-fmt-video=width=" + std::to_string(c.width) +
                         ",height=" + std::to_string(c.height) + ",pixelformat=" + c.vcam_format,
                     "--stream-mmap", "--stream-count=1000000"},
                    options))
    return {false, NAN, NAN, reader.error()};
  // There is no network client here, so the number of '<' marks in the log so far serves as the
  // frame count.
  measured m = sample(
      reader,
      [&log] {
        const std::string text = support::readFile(log);
        return static_cast<uint64_t>(std::count(text.begin(), text.end(), '<'));
      },
      seconds, log);
  endChild(reader);
  return m;
}

measured runProgram(program p, const bench_case& c, const std::string& base, double seconds) {
  // Each run gets a new folder for its camera path, logs and output picture, so nothing is left
  // over from the run before.
  run_dir run("peers-bench", base);
  const support::temp_dir& dir = run.dir;
  switch (p) {
    case program::camcast: return runCamcast(c, dir.path, seconds, false);
    case program::camcast_default_pause: return runCamcast(c, dir.path, seconds, true);
    case program::ustreamer_one: return runUstreamer(c, dir.path, seconds, true);
    case program::ustreamer_default: return runUstreamer(c, dir.path, seconds, false);
    case program::vcam: return runVcamAlone(c, dir.path, seconds);
  }
  return {};
}

measured median(std::vector<measured> v) {
  std::vector<measured> ok;
  for (const measured& m : v)
    if (m.ok) ok.push_back(m);
  // When no run succeeded, the first failure is passed on so that its error text can be printed.
  if (ok.empty()) return v.empty() ? measured{} : v.front();
  // Only successful runs are sorted. A failed one carries NAN as its cost, which has no place in
  // an ordering and would break std::sort's rules.
  std::sort(ok.begin(), ok.end(),
            [](const measured& a, const measured& b) { return a.cpu_ms < b.cpu_ms; });
  // Three good runs give the middle one, two give the costlier one, and one gives itself. The fps
  // shown belongs to that same run and is not a median of its own.
  return ok[ok.size() / 2];
}

std::string cell(const measured& m) {
  if (!m.ok) return "          failed";
  char out[64];
  std::snprintf(out, sizeof out, "%6.2f ms %5.1f fps", m.cpu_ms, m.fps);
  return out;
}

// --- the pace ---------------------------------------------------------------------------

struct pace_result {
  bool ok = false;
  double fps = NAN;
  // These three are differences between two readings of camcast-recv's statistics, while
  // handed_out is counted on the camera side. Comparing the two ends shows images that the
  // receiver never heard of.
  int64_t complete = 0, dropped = 0, lost_fragments = 0;
  int64_t handed_out = 0;  // frames camcast took from vcam
  std::string error;
};

// camcast -f 3 at 1920x1080, 30 fps scene, to camcast-recv for `seconds`.
pace_result runPace(const std::string& base, bool tcp, int pause_us, double seconds) {
  pace_result r;
  run_dir dir("peers-pace", base);
  support::child_process recv;
  support::spawn_options recv_options;
  recv_options.stderr_path = dir.file("recv.log");
  if (!recv.start({CAMCAST_RECV_BIN, "-p", "0", "-a", "127.0.0.1", "--http", "127.0.0.1:0"},
                  recv_options)) {
    r.error = recv.error();
    return r;
  }
  unsigned data_port = 0, http_port = 0;
  // Both ports were asked for as 0, so the real ones are read from the receiver's log. Neither is
  // taken until both lines are there, since a data port other than 0 ends the loop.
  for (auto start = clock_type::now(); secondsSince(start) < 10 && data_port == 0;) {
    const std::string log = support::readFile(dir.file("recv.log"));
    const size_t tcp_at = log.find("tcp 127.0.0.1:"), http_at = log.find("http://127.0.0.1:");
    if (tcp_at != std::string::npos && http_at != std::string::npos) {
      data_port = static_cast<unsigned>(std::atoi(log.c_str() + tcp_at + 14));
      http_port = static_cast<unsigned>(std::atoi(log.c_str() + http_at + 17));
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (data_port == 0) {
    r.error = "camcast-recv did not start";
    return r;
  }
  const bench_case c = kCases[3];
  support::child_process camcast;
  support::spawn_options options;
  options.env = vcamEnv(dir.file("video0"), c);
  // taken() counts in this trace, so without it the camera side of the comparison would be
  // missing.
  options.env.emplace_back("VCAM_TRACE", dir.file("trace"));
  options.stdout_path = options.stderr_path = dir.file("camcast.log");
  if (!camcast.start({CAMCAST_BIN,
                      "-d",
                      dir.file("video0"),
                      "-o",
                      dir.file("frame.jpg"),
                      "-f",
                      "3",
                      "-m",
                      "-W",
                      std::to_string(c.width),
                      "-H",
                      std::to_string(c.height),
                      "-i",
                      "127.0.0.1",
                      "-p",
                      std::to_string(data_port),
                      "-t",
                      tcp ? "1" : "0",
                      "--fragment-pause",
                      std::to_string(pause_us)},
                     options)) {
    r.error = camcast.error();
    return r;
  }
  const uint16_t hp = static_cast<uint16_t>(http_port);
  // The frames camcast has taken from vcam so far, from vcam's trace.
  const auto taken = [&dir] {
    int64_t n = 0;
    // Only dequeues that returned 0 handed over a frame, so a line must both start with the
    // request's name and end in "-> 0".
    for (const std::string& line : support::readLines(dir.file("trace")))
      if (line.rfind("VIDIOC_DQBUF ", 0) == 0 && line.size() >= 4 &&
          line.compare(line.size() - 4, 4, "-> 0") == 0)
        ++n;
    return n;
  };
  // Two seconds to settle, then the measured window.
  std::this_thread::sleep_for(2s);
  // Statistics first and trace second, at both ends of the window, so the two counts cover spans
  // that are shifted alike. What is still on its way at either end explains a difference of one
  // image.
  const std::string first = httpGet(hp, "/stats.json", 2s);
  const int64_t taken0 = taken();
  const auto t0 = clock_type::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::string second = httpGet(hp, "/stats.json", 2s);
  const int64_t taken1 = taken();
  const double elapsed = secondsSince(t0);
  // Has to be asked before endChild(), which stops camcast whether or not it came through the run.
  const bool running = camcast.running();
  endChild(camcast);
  endChild(recv);
  if (!running || first.empty() || second.empty()) {
    r.error = "the run failed: " + support::readFile(dir.file("camcast.log")).substr(0, 400);
    return r;
  }
  const auto delta = [&](const char* name) {
    // Subtracting the first reading removes what was counted during the two seconds of settling:
    // 210 images complete after 60 make 150.
    return static_cast<int64_t>(jsonNumber(second, name) - jsonNumber(first, name));
  };
  r.ok = true;
  r.complete = delta("images_complete");
  r.fps = static_cast<double>(r.complete) / elapsed;
  r.dropped = delta("images_dropped");
  r.lost_fragments = delta("fragments_lost");
  r.handed_out = taken1 - taken0;
  return r;
}

// "0.64" or "-" when either side failed.
std::string ratio(const measured& a, const measured& b) {
  if (!a.ok || !b.ok) return "-";
  char out[32];
  // For example 2.56 ms against 4.00 ms gives "0.64"; below 1 the first program is the cheaper
  // one.
  std::snprintf(out, sizeof out, "%.2f", a.cpu_ms / b.cpu_ms);
  return out;
}

// The same with vcam's own CPU per frame taken from both.
std::string netRatio(const measured& a, const measured& b, const measured& vcam) {
  // A peer that costs no more than vcam alone would make the divisor zero or negative, so no ratio
  // is given. Otherwise 3 ms against 5 ms with a share of 1 ms becomes 2 / 4, or "0.50", where the
  // plain ratio is 0.60.
  if (!a.ok || !b.ok || !vcam.ok || b.cpu_ms <= vcam.cpu_ms) return "-";
  char out[32];
  std::snprintf(out, sizeof out, "%.2f", (a.cpu_ms - vcam.cpu_ms) / (b.cpu_ms - vcam.cpu_ms));
  return out;
}

// One aim: camcast's CPU per frame at most `most` times the peer's.
void printCpuAim(const char* what, const measured& camcast, const measured& peer,
                 const char* peer_name, double most, const measured& vcam) {
  if (!camcast.ok || !peer.ok) {
    std::printf("aim  %s: camcast ÷ %s <= %.2f: not measured (a run failed)\n", what, peer_name,
                most);
    return;
  }
  // The aim is judged on the full cost, vcam's share included. With 3.5 ms against 5 ms and a
  // limit of 0.60 the ratio is 0.70: missed by 0.10, or 3.5 - 0.6 * 5 = 0.50 ms per frame.
  const double r = camcast.cpu_ms / peer.cpu_ms;
  if (r <= most) {
    std::printf(
        "aim  %s: camcast ÷ %s <= %.2f: met, %.2f (%.2f ms against %.2f ms; without vcam's "
        "share %s)\n",
        what, peer_name, most, r, camcast.cpu_ms, peer.cpu_ms,
        netRatio(camcast, peer, vcam).c_str());
  } else {
    std::printf(
        "aim  %s: camcast ÷ %s <= %.2f: MISSED, %.2f (%.2f ms against %.2f ms; by %.2f, "
        "%.2f ms per frame over; without vcam's share %s)\n",
        what, peer_name, most, r, camcast.cpu_ms, peer.cpu_ms, r - most,
        camcast.cpu_ms - most * peer.cpu_ms, netRatio(camcast, peer, vcam).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::string only = argc > 2 ? argv[2] : "";
  // Written as a negation so that NaN is refused too. Text that is not a number becomes 0 and ends
  // here as well.
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: %s [SECONDS [ONLY]]\n", argv[0]);
    return 2;
  }
  const auto picked = [&only](const std::string& name) {
    return only.empty() || name.find(only) != std::string::npos;
  };
  // A write to a peer that has gone then returns an error instead of ending the benchmark.
  signal(SIGPIPE, SIG_IGN);
  // Installed before the first child or folder exists, so that an interruption at any later point
  // cleans up.
  signal(SIGINT, stopped);
  signal(SIGTERM, stopped);
  // camcast's JPEG file on tmpfs, as a deployment that cares about its CPU
  // keeps it.
  const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
#ifdef PEERS_BENCH_CROSS
  // Under emulation timings mean nothing, and ustreamer and v4l2-ctl are the
  // build machine's programs, which cannot load this vcam: camcast alone, once.
  std::printf(
      "cross build: the peers cannot load this vcam; camcast -f 3 to camcast-recv only, as a "
      "smoke test\n");
  for (bool tcp : {true, false}) {
    const pace_result r = runPace(base, tcp, 0, seconds);
    if (!r.ok) {
      std::printf("%s failed: %s\n", tcp ? "TCP" : "UDP", r.error.c_str());
      return 1;
    }
    std::printf("%s: %lld images complete\n", tcp ? "TCP" : "UDP",
                static_cast<long long>(r.complete));
  }
  return 0;
#endif
  constexpr size_t kCaseCount = sizeof kCases / sizeof kCases[0];
  // Indexed by row of kCases and by program. Cases that were not picked stay at ok = false, which
  // is why the aims are printed only when ONLY is empty.
  measured results[kCaseCount][kPrograms];
  const bool have_ustreamer = !support::findOnPath("ustreamer").empty();
  bool any_case = false;
  for (const bench_case& c : kCases) any_case = any_case || picked(c.name);
  if (!have_ustreamer) {
    std::printf("ustreamer is not installed: the side-by-side runs are left out\n");
  } else if (any_case) {
    std::printf(
        "camcast beside ustreamer on vcam (%s picture, %d fps camera, quality %d, mmap), "
        "each delivering every frame over TCP on the loopback to one client; camcast with "
        "--fragment-pause 0 unless named\n"
        "CPU per frame (ms, all threads, schedstat) and frames per second reached, the median of "
        "%d runs of %g s each; vcam alone: v4l2-ctl taking the same frames and doing nothing "
        "with them, vcam's own share in every program\n\n",
        pattern(), kCameraFps, kQuality, kRounds, seconds);
    for (size_t k = 0; k < kCaseCount; ++k) {
      const bench_case& c = kCases[k];
      if (!picked(c.name)) continue;
      std::vector<measured> runs[kPrograms];
      // Rounds are the outer loop, so a passing load on the machine falls on several programs and
      // not on all the runs of one. By default the sampling alone takes 4 cases * 3 rounds * 5
      // programs * 5 s = 300 s.
      for (int round = 0; round < kRounds; ++round)
        for (int p = 0; p < kPrograms; ++p)
          runs[p].push_back(runProgram(static_cast<program>(p), c, base, seconds));
      measured* m = results[k];
      for (int p = 0; p < kPrograms; ++p) m[p] = median(runs[p]);
      std::printf("%s\n", c.name);
      for (int p = 0; p < kPrograms; ++p) {
        std::printf("  %-22s %s\n", kProgramNames[p], cell(m[p]).c_str());
        if (!m[p].ok) std::printf("    %s\n", m[p].error.c_str());
      }
      std::printf("  camcast ÷ ustreamer -w 1: %s (pause 3000: %s), without vcam's share %s\n",
                  ratio(m[0], m[2]).c_str(), ratio(m[1], m[2]).c_str(),
                  netRatio(m[0], m[2], m[4]).c_str());
      std::printf("  camcast ÷ ustreamer:      %s (pause 3000: %s), without vcam's share %s\n\n",
                  ratio(m[0], m[3]).c_str(), ratio(m[1], m[3]).c_str(),
                  netRatio(m[0], m[3], m[4]).c_str());
      // Shows each case as soon as it is done, even when the output goes to a file or a pipe.
      std::fflush(stdout);
    }
  }

  if (have_ustreamer && any_case) {
    // Once each, with a camera that is never the limit.
    flat_out = true;
    std::printf(
        "Flat out (VCAM_FPS=max, one run of %g s each): the frames per second each delivers to "
        "its client, and the CPU per delivered frame (ustreamer takes frames faster than it "
        "encodes them and leaves the rest; vcam makes each one it takes)\n",
        seconds);
    // The default pause and vcam alone are left out here. m[i] below belongs to flat[i], so its
    // indices differ from those of the results table.
    const program flat[] = {program::camcast, program::ustreamer_one, program::ustreamer_default};
    for (const bench_case& c : kCases) {
      if (!picked(c.name)) continue;
      measured m[3];
      for (int i = 0; i < 3; ++i) m[i] = runProgram(flat[i], c, base, seconds);
      std::printf("%-30s", c.name);
      for (int i = 0; i < 3; ++i)
        std::printf("  %s %s", kProgramNames[static_cast<int>(flat[i])], cell(m[i]).c_str());
      // These are ratios of rates, so above 1 is in camcast's favour, the other way round from the
      // CPU ratios.
      if (m[0].ok && m[1].ok && m[2].ok)
        std::printf("  fps camcast ÷ ustreamer -w 1: %.2f, ÷ ustreamer: %.2f", m[0].fps / m[1].fps,
                    m[0].fps / m[2].fps);
      std::printf("\n");
      for (int i = 0; i < 3; ++i)
        if (!m[i].ok)
          std::printf("  %s: %s\n", kProgramNames[static_cast<int>(flat[i])], m[i].error.c_str());
      std::fflush(stdout);
    }
    // The pace runs build their environment with vcamEnv() too and need the camera back at 30 fps.
    flat_out = false;
  }

  const bool pace = picked("pace");
  if (pace)
    std::printf(
        "\nPace: camcast -f 3, 1920x1080 %s Motion-JPEG at %d fps, to camcast-recv on the "
        "loopback, counted over %g s: frames camcast took from vcam, images complete at "
        "camcast-recv, the difference (one image may be on its way at either end), images "
        "camcast-recv dropped incomplete and the fragments it missed\n",
        pattern(), kCameraFps, seconds);
  if (pace)
    std::printf("%-10s %-6s %8s %8s %10s %8s %14s %12s\n", "pause us", "link", "fps", "taken",
                "complete", "lost", "recv dropped", "frags lost");
  std::string tcp_kept, udp_kept;  // the pauses that keep 30 fps without a loss
  double udp_best_fps = 0;
  int udp_best_pause = -1;
  // From the longest pause to none. At 3000 us, a picture of 12 fragments already needs 36 ms for
  // its pauses, more than the 33.3 ms between two frames.
  for (int pause : {3000, 1000, 300, 0}) {
    if (!pace) break;
    for (bool tcp : {true, false}) {
      const pace_result r = runPace(base, tcp, pause, seconds);
      if (!r.ok) {
        std::printf("%-10d %-6s failed: %s\n", pause, tcp ? "TCP" : "UDP", r.error.c_str());
        continue;
      }
      const int64_t lost = r.handed_out - r.complete;
      std::printf("%-10d %-6s %8.1f %8lld %10lld %8lld %14lld %12lld\n", pause, tcp ? "TCP" : "UDP",
                  r.fps, static_cast<long long>(r.handed_out), static_cast<long long>(r.complete),
                  static_cast<long long>(lost), static_cast<long long>(r.dropped),
                  static_cast<long long>(r.lost_fragments));
      std::fflush(stdout);
      // One image may be under way when the window closes: with 150 taken and 149 complete in 5 s,
      // the rate is 29.8 fps and the pause still counts as kept. Two missing images do not pass.
      const bool kept =
          r.fps >= kCameraFps - 0.5 && lost <= 1 && r.dropped == 0 && r.lost_fragments == 0;
      // Each pause is added with a blank in front, so the list can follow "--fragment-pause"
      // directly in the summary.
      if (kept) (tcp ? tcp_kept : udp_kept) += " " + std::to_string(pause);
      // Remembers the fastest UDP run without loss even if it fell short of the camera's rate, for
      // use when no pause kept up. On a tie the earlier, longer pause stays.
      if (!tcp && lost <= 1 && r.dropped == 0 && r.lost_fragments == 0 && r.fps > udp_best_fps) {
        udp_best_fps = r.fps;
        udp_best_pause = pause;
      }
    }
  }

  std::printf("\n");
  // The aims need results from all the cases, so they are printed only after an unrestricted run.
  // The second index is the program: 0 and 1 for camcast, 2 and 3 for ustreamer, 4 for vcam alone.
  if (have_ustreamer && only.empty()) {
    printCpuAim("YUYV 640x480 encode", results[0][0], results[0][2], "ustreamer -w 1", 0.6,
                results[0][4]);
    printCpuAim("YUYV 1280x720 encode", results[1][0], results[1][2], "ustreamer -w 1", 0.6,
                results[1][4]);
    printCpuAim("MJPG 1920x1080 passthrough", results[3][0], results[3][3], "ustreamer", 0.5,
                results[3][4]);
    printCpuAim("MJPG 1920x1080 passthrough", results[3][0], results[3][2], "ustreamer -w 1", 0.5,
                results[3][4]);
    printCpuAim("MJPG 1920x1080 passthrough at pause 3000", results[3][1], results[3][3],
                "ustreamer", 0.5, results[3][4]);
  }
  // Aims that are missed are reported in the text alone; the exit status stays 0.
  if (!pace) return 0;
  if (!tcp_kept.empty()) {
    std::printf(
        "aim  1920x1080 Motion-JPEG at %d fps over TCP, 0 lost: met at --fragment-pause%s\n",
        kCameraFps, tcp_kept.c_str());
  } else {
    std::printf("aim  1920x1080 Motion-JPEG at %d fps over TCP, 0 lost: MISSED at every pause\n",
                kCameraFps);
  }
  if (!udp_kept.empty()) {
    std::printf("     over UDP: %d fps without a loss at --fragment-pause%s\n", kCameraFps,
                udp_kept.c_str());
  } else if (udp_best_pause >= 0) {
    std::printf("     over UDP: at most %.1f fps without a loss (--fragment-pause %d)\n",
                udp_best_fps, udp_best_pause);
  } else {
    std::printf("     over UDP: images lost at every pause\n");
  }
  return 0;
}
