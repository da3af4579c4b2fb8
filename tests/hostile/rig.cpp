#include "rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "net/wire.h"
#include "support/files.h"
#include "support/mjpeg.h"

namespace hostile {

namespace {

// camcast's images of vcam's bars at 320x240 are a few kB; an attack's large
// images are far above this.
constexpr uint64_t kCameraImageMax = 256 * 1024;
// At the 10 fps of the camera that start runs, this is about 60 frames, so one more or less
// changes the rate by under 2%.
constexpr auto kShortestWindow = 6s;

// Port and host are given in host byte order; port 0 leaves the choice to the system when the
// address is bound.
sockaddr_in loopback(int port, uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(host);
  return a;
}

// The first group of pattern must match digits only, since stoi throws on anything else. -1 means
// not found yet.
int portFrom(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(pattern))) return std::stoi(m[1]);
  return -1;
}

}  // namespace

bool startCamera(support::child_process& camera, const std::string& dir, int port,
                 const std::string& fps, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {
      CAMCAST_BIN, "-d", dir + "/video0", "-o", dir + "/camcast.jpg", "-f",
      "1",         "-i", "127.0.0.1",     "-p", std::to_string(port), "-t",
      "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  support::spawn_options o;
  o.env = {{"LD_PRELOAD", VCAM_PRELOAD}, {"VCAM_PATH", dir + "/video0"}, {"VCAM_FPS", fps}};
  o.stderr_path = dir + "/camcast.err";
  return camera.start(args, o);
}

int connectTcp(int port) { return connectTcpFrom(INADDR_LOOPBACK, port); }

int connectTcpFrom(uint32_t source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in from = loopback(0, source);
  const sockaddr_in a = loopback(port);
  if ((source == INADDR_LOOPBACK ||
       bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0) &&
      connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
    return fd;
  close(fd);
  return -1;
}

bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

bool sendDatagramFrom(uint32_t source, int port, const std::vector<uint8_t>& datagram) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in from = loopback(0, source);
  const sockaddr_in to = loopback(port);
  const bool ok =
      bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to) == static_cast<ssize_t>(datagram.size());
  close(fd);
  return ok;
}

uint32_t crowdSource(size_t k) {
  const auto n = static_cast<uint32_t>(k / 8);
  return (127u << 24) | (20u << 16) | ((n / 250) << 8) | (1 + n % 250);
}

int stalledViewer(int http_port, uint32_t source) {
  const int fd = connectTcpFrom(source, http_port);
  if (fd < 0) return -1;
  // The smallest receive buffer, so the stream stops at once.
  const int small = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string req = "GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Blocks while the peer's buffers are full and goes on after a partial send. MSG_NOSIGNAL turns a
// closed peer into a false result instead of a SIGPIPE that would end the test.
bool sendAllBytes(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> recordsOf(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> out;
  for (size_t off = 0, k = 0; off < image.size(); off += kFragmentPayload, ++k) {
    const size_t n = std::min<size_t>(kFragmentPayload, image.size() - off);
    uint8_t h[kTcpHeader];
    encode_int(static_cast<int32_t>(k), h, 3);
    encode_int(static_cast<int32_t>(n), h, 7);
    out.insert(out.end(), h, h + kTcpHeader);
    out.insert(out.end(), image.begin() + static_cast<long>(off),
               image.begin() + static_cast<long>(off + n));
  }
  return out;
}

// The same size and seed give the same bytes. size must be at least 11, the length of head, as the
// copy does not check it; from 13 on the end marker leaves head whole.
std::vector<uint8_t> jpegShaped(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    b = static_cast<uint8_t>(x >> 24);
  }
  const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80};
  std::copy(std::begin(head), std::end(head), v.begin());
  v[size - 2] = 0xFF;
  v[size - 1] = 0xD9;
  return v;
}

rig::rig(rig_options options) : options_(std::move(options)) {}

rig::~rig() {
  viewer_.stop();
  // The camera first, so that it does not see its receiver go.
  for (auto* p : {&camera_, &receiver_}) {
    if (p->signal(SIGTERM) && !p->wait(5s)) p->kill();
  }
}

bool rig::start(std::string& why) {
  std::vector<std::string> args;
  // prlimit lowers the descriptor limit of the receiver alone.
  if (options_.nofile > 0)
    args = {"prlimit",
            "--nofile=" + std::to_string(options_.nofile) + ":" + std::to_string(options_.nofile)};
  for (const std::string a :
       {RECV_BINARY, "-a", "127.0.0.1", "-p", "0", "--http", "127.0.0.1:0", "-o"})
    args.push_back(a);
  args.push_back(options_.output.empty() ? dir() + "/latest.jpg" : options_.output);
  args.insert(args.end(), options_.receiver_args.begin(), options_.receiver_args.end());
  support::spawn_options o;
  o.stderr_path = dir() + "/recv.err";
  o.env = options_.receiver_env;
  if (!receiver_.start(args, o)) {
    why = receiver_.error();
    return false;
  }
  const auto end = clock_type::now() + 10s;
  while (clock_type::now() < end && (ingest_port_ < 0 || http_port_ < 0)) {
    const std::string err = receiverErr();
    ingest_port_ = portFrom(err, "tcp 127\\.0\\.0\\.1:([0-9]+)");
    http_port_ = portFrom(err, "http://127\\.0\\.0\\.1:([0-9]+)/");
    if (!receiver_.running()) {
      why = "camcast-recv ended at start: " + err;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (ingest_port_ < 0 || http_port_ < 0) {
    why = "no ports from camcast-recv: " + receiverErr();
    return false;
  }
  if (options_.camera && !startOwnCamera()) {
    why = camera_.error();
    return false;
  }
  if (options_.viewer) {
    if (!startViewer(why)) return false;
    // The first few images of the camera, within a bound.
    const auto until = clock_type::now() + 20s;
    for (;;) {
      {
        std::lock_guard g(lock_);
        if (frames_.size() >= 5) break;
      }
      if (clock_type::now() >= until) {
        why = "the viewer saw no images: " + receiverErr() + cameraErr();
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  return true;
}

bool rig::startViewer(std::string& why) {
  support::mjpeg_viewer::options o;
  // Only the time each of the camera's images came: an attack's large ones
  // are neither counted nor held.
  o.keep_max = 0;
  o.store = false;
  o.on_part = [this](const support::mjpeg_part& part) {
    if (part.size >= kCameraImageMax) return;
    std::lock_guard g(lock_);
    frames_.push_back(part.when);
  };
  return viewer_.start(http_port_, "/stream.mjpg", why, o);
}

window rig::summarise(clock_type::time_point from, clock_type::time_point to, uint64_t rss_max) {
  window w;
  w.seconds = std::chrono::duration<double>(to - from).count();
  w.rss_max = rss_max;
  std::lock_guard g(lock_);
  auto last = from;
  for (const auto t : frames_) {
    if (t < from || t > to) continue;
    ++w.frames;
    w.max_gap = std::max(w.max_gap, std::chrono::duration<double>(t - last).count());
    last = t;
  }
  w.max_gap = std::max(w.max_gap, std::chrono::duration<double>(to - last).count());
  w.fps = w.seconds > 0 ? static_cast<double>(w.frames) / w.seconds : 0;
  return w;
}

// hold counts from the end of the attack, but the window lasts at least 6 s: an attack of 1 s with
// a hold of 2 s is still measured for 6 s.
window rig::measure(const std::function<void()>& attack, clock_type::duration hold) {
  const auto from = clock_type::now();
  std::atomic<bool> done{false};
  std::thread t([&] {
    attack();
    done = true;
  });
  uint64_t rss_max = rss();
  const auto bound = from + 10min;  // the attack itself is bounded; this is the rig's own bound
  while (!done && clock_type::now() < bound) {
    rss_max = std::max(rss_max, rss());
    std::this_thread::sleep_for(20ms);
  }
  // The thread uses done and attack by reference, so it must end before this returns. The bound
  // above stops only the sampling; the join still waits for the attack.
  t.join();
  // A few seconds at least, so that a frame or two more or less on a busy
  // machine is not a fifth of the count.
  const auto hold_end = std::max(clock_type::now() + hold, from + kShortestWindow);
  while (clock_type::now() < hold_end) {
    rss_max = std::max(rss_max, rss());
    std::this_thread::sleep_for(20ms);
  }
  return summarise(from, clock_type::now(), rss_max);
}

// An empty attack leaves only the hold, and a span under 6 s is stretched to that.
window rig::measureQuiet(clock_type::duration span) {
  return measure([] {}, span);
}

// Counts 0 once the receiver has ended, so descriptorsBackTo alone does not show that it still
// runs.
size_t rig::descriptors() const {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(receiver_.pid()) + "/fd").c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The kernel gives the value in kB: 2048 becomes 2097152 bytes. 0 when the line cannot be found.
uint64_t rig::rss() const {
  std::istringstream in(support::readFile("/proc/" + std::to_string(receiver_.pid()) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

bool rig::descriptorsBackTo(size_t count, clock_type::duration limit) const {
  const auto end = clock_type::now() + limit;
  while (descriptors() > count) {
    if (clock_type::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool rig::receiverRunning() const { return receiver_.running(); }

void rig::stopCamera() {
  if (camera_.signal(SIGTERM) && !camera_.wait(5s)) camera_.kill();
  camera_.running();  // reaped
}

bool rig::startOwnCamera() {
  std::vector<std::string> extra = {"-W", "320", "-H", "240"};
  if (options_.camera_udp) extra.insert(extra.end(), {"-t", "0"});
  return startCamera(camera_, dir(), ingest_port_, "10", extra);
}

bool rig::restartCamera(std::string& why) {
  stopCamera();
  if (!startOwnCamera()) {
    why = camera_.error();
    return false;
  }
  return true;
}

// The whole of camcast.err is searched, so one failed send at any time of the run makes this
// false.
bool rig::cameraConnected() const {
  return camera_.running() && cameraErr().find("TCP send") == std::string::npos;
}

std::string rig::receiverErr() const { return support::readFile(dir() + "/recv.err"); }
std::string rig::cameraErr() const { return support::readFile(dir() + "/camcast.err"); }

std::string rig::httpGet(const std::string& path, clock_type::duration limit, int& status) const {
  status = 0;
  const int fd = connectTcp(http_port_);
  if (fd < 0) return "";
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  sendAllBytes(fd, reinterpret_cast<const uint8_t*>(req.data()), req.size());
  std::string got;
  const auto end = clock_type::now() + limit;
  char buf[65536];
  while (clock_type::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (got.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(got.c_str() + 9);
  const auto body = got.find("\r\n\r\n");
  return body == std::string::npos ? "" : got.substr(body + 4);
}

}  // namespace hostile
