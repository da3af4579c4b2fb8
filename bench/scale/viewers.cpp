// camcast-viewers: many MJPEG viewers at once, for the scale benchmark.
//
//   camcast-viewers --port P [--host 127.0.0.1] [--path /stream.mjpg,/camera/X/stream.mjpg]
//                   [--viewers N] [--threads T] [--warmup S] [--seconds S] [--auth BASE64]
//
// Opens N connections (paths taken in turn), reads every stream with T
// threads of epoll, each stream through the test suite's MJPEG reader (no
// bodies kept), and counts the whole parts each viewer gets over the measured
// seconds, after the warm-up. A viewer whose connection ends, or whose stream
// is no MJPEG stream, connects again at once (to the same front), and the time
// from the end to its next image is noted. Prints one JSON line:
//   {"viewers":N,"images":total,"seconds":S,"fps_min":..,"fps_median":..,
//    "fps_max":..,"reconnects":R,"recovery_ms_max":..,"recovery_ms_median":..,
//    "unrecovered":U,"connect_errors":E,"refusals":F,"stream_errors":X,
//    "first_stream_error":".."}
// (refusals: answers other than 200, a front's 502 or a receiver's 503, after
// which the viewer connects again, as a page would; stream_errors: answers
// of 200 whose stream was no MJPEG stream.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <mutex>
#include <vector>

#include "support/mjpeg.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::vector<std::string> paths{"/stream.mjpg"};
  int viewers = 1;
  int threads = 1;
  double warmup = 1;
  double seconds = 5;
  std::string auth;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "camcast-viewers: %s\n", what.c_str());
  std::exit(1);
}

struct viewer {
  int fd = -1;
  std::string path;
  support::mjpeg_reader reader{0};  // the stream of the current connection
  uint64_t counted = 0;             // images within the measured window
  bool lost = false;                // its connection ended, no image since
  clock_type::time_point lost_at{};
  std::vector<double> recoveries_ms;
  std::string since_lost;  // the first bytes after a reconnection, for a viewer that stays lost
  uint64_t reconnects = 0;
};

struct shared {
  const options* o = nullptr;
  sockaddr_in to{};
  clock_type::time_point start{}, stop{};
  std::atomic<uint64_t> connect_errors{0};
  std::atomic<uint64_t> refusals{0};       // answers other than 200
  std::atomic<uint64_t> reader_errors{0};  // streams that were no MJPEG stream
  std::mutex lock;
  std::string first_error;
};

int connectOne(shared& sh, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sh.to), sizeof sh.to) != 0) {
    close(fd);
    ++sh.connect_errors;
    return -1;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + sh.o->host + "\r\n";
  if (!sh.o->auth.empty()) req += "Authorization: Basic " + sh.o->auth + "\r\n";
  req += "\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    ++sh.connect_errors;
    return -1;
  }
  return fd;
}

void runThread(shared& sh, std::vector<viewer>& vs) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail(std::string("epoll_create1: ") + std::strerror(errno));
  auto open = [&](size_t i) {
    viewer& v = vs[i];
    v.fd = connectOne(sh, v.path);
    if (v.fd < 0) return;
    v.reader = support::mjpeg_reader(0);  // counts parts, keeps no bodies
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, v.fd, &e);
  };
  auto drop = [&](size_t i, std::vector<size_t>& retry) {
    viewer& v = vs[i];
    epoll_ctl(ep, EPOLL_CTL_DEL, v.fd, nullptr);
    close(v.fd);
    v.fd = -1;
    ++v.reconnects;
    if (!v.lost) {
      v.lost = true;
      v.lost_at = clock_type::now();
    }
    retry.push_back(i);
  };
  for (size_t i = 0; i < vs.size(); ++i) open(i);
  std::vector<char> buf(256 * 1024);
  std::vector<epoll_event> events(256);
  std::vector<size_t> retry;
  std::vector<support::mjpeg_part> parts;
  for (size_t i = 0; i < vs.size(); ++i)
    if (vs[i].fd < 0) retry.push_back(i);
  while (true) {
    const auto now = clock_type::now();
    if (now >= sh.stop) break;
    std::vector<size_t> again;
    for (size_t i : retry) {
      open(i);
      if (vs[i].fd < 0) again.push_back(i);
    }
    retry.swap(again);
    const int n =
        epoll_wait(ep, events.data(), static_cast<int>(events.size()), retry.empty() ? 100 : 20);
    for (int k = 0; k < n; ++k) {
      const size_t i = events[k].data.u64;
      viewer& v = vs[i];
      const ssize_t got = read(v.fd, buf.data(), buf.size());
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      const auto t = clock_type::now();
      parts.clear();
      const bool fine =
          got > 0 &&
          v.reader.feed(std::string_view(buf.data(), static_cast<size_t>(got)), parts, t);
      if (got > 0 && v.lost && v.since_lost.size() < 160)
        v.since_lost.append(buf.data(),
                            std::min(static_cast<size_t>(got), 160 - v.since_lost.size()));
      if (got > 0 && !fine) {
        if (v.reader.status() != 0 && v.reader.status() != 200) {
          ++sh.refusals;
        } else {
          ++sh.reader_errors;
          std::lock_guard<std::mutex> hold(sh.lock);
          if (sh.first_error.empty()) sh.first_error = v.reader.error();
        }
      }
      if (!parts.empty()) {
        if (v.lost) {
          v.lost = false;
          v.since_lost.clear();
          v.recoveries_ms.push_back(
              std::chrono::duration<double, std::milli>(t - v.lost_at).count());
        }
        if (t >= sh.start && t < sh.stop) v.counted += parts.size();
      }
      if (!fine) drop(i, retry);
    }
  }
  for (auto& v : vs)
    if (v.fd >= 0) close(v.fd);
  close(ep);
}

// The text with what would end a JSON string replaced.
std::string jsonSafe(std::string s) {
  for (char& c : s)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '?';
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--host")
      o.host = value();
    else if (a == "--port")
      o.port = std::atoi(value().c_str());
    else if (a == "--path") {
      o.paths.clear();
      const std::string list = value();
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) o.paths.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (a == "--viewers")
      o.viewers = std::atoi(value().c_str());
    else if (a == "--threads")
      o.threads = std::atoi(value().c_str());
    else if (a == "--warmup")
      o.warmup = std::atof(value().c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(value().c_str());
    else if (a == "--auth")
      o.auth = value();
    else
      fail("unknown option " + a);
  }
  if (o.port <= 0 || o.port > 65535 || o.viewers < 1 || o.threads < 1 || o.paths.empty() ||
      o.seconds <= 0 || o.seconds > 3600 || o.warmup < 0 || o.warmup > 60)
    fail(
        "usage: camcast-viewers --port P [--host H] [--path P,...] [--viewers N] [--threads T] "
        "[--warmup S] [--seconds S] [--auth BASE64]");
  shared sh;
  sh.o = &o;
  sh.to.sin_family = AF_INET;
  sh.to.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &sh.to.sin_addr) != 1) fail("bad IPv4 address " + o.host);
  const auto begin = clock_type::now();
  sh.start = begin + std::chrono::duration_cast<clock_type::duration>(
                         std::chrono::duration<double>(o.warmup));
  sh.stop = sh.start + std::chrono::duration_cast<clock_type::duration>(
                           std::chrono::duration<double>(o.seconds));

  const int threads = std::min(o.threads, o.viewers);
  std::vector<std::vector<viewer>> groups(static_cast<size_t>(threads));
  for (int i = 0; i < o.viewers; ++i) {
    viewer v;
    v.path = o.paths[static_cast<size_t>(i) % o.paths.size()];
    groups[static_cast<size_t>(i % threads)].push_back(std::move(v));
  }
  std::vector<std::thread> workers;
  for (auto& g : groups) workers.emplace_back([&sh, &g] { runThread(sh, g); });
  for (auto& w : workers) w.join();

  std::vector<double> fps, recoveries;
  uint64_t images = 0, reconnects = 0, unrecovered = 0;
  for (auto& g : groups)
    for (auto& v : g) {
      fps.push_back(static_cast<double>(v.counted) / o.seconds);
      images += v.counted;
      reconnects += v.reconnects;
      if (v.lost) {
        ++unrecovered;
        if (unrecovered <= 3) {
          std::string shown;
          for (char ch : v.since_lost) shown += (ch == '\r' || ch == '\n') ? ' ' : ch;
          std::fprintf(stderr, "camcast-viewers: a viewer not back; after it reconnected: \"%s\"\n",
                       shown.c_str());
        }
      }
      recoveries.insert(recoveries.end(), v.recoveries_ms.begin(), v.recoveries_ms.end());
    }
  std::sort(fps.begin(), fps.end());
  std::printf(
      "{\"viewers\":%d,\"images\":%llu,\"seconds\":%.3f,\"fps_min\":%.2f,\"fps_median\":%.2f,"
      "\"fps_max\":%.2f,\"reconnects\":%llu,\"recovery_ms_max\":%.1f,\"recovery_ms_median\":%.1f,"
      "\"unrecovered\":%llu,\"connect_errors\":%llu,\"refusals\":%llu,\"stream_errors\":%llu,"
      "\"first_stream_error\":\"%s\"}\n",
      o.viewers, static_cast<unsigned long long>(images), o.seconds, fps.front(), median(fps),
      fps.back(), static_cast<unsigned long long>(reconnects),
      recoveries.empty() ? 0.0 : *std::max_element(recoveries.begin(), recoveries.end()),
      median(recoveries), static_cast<unsigned long long>(unrecovered),
      static_cast<unsigned long long>(sh.connect_errors.load()),
      static_cast<unsigned long long>(sh.refusals.load()),
      static_cast<unsigned long long>(sh.reader_errors.load()), jsonSafe(sh.first_error).c_str());
  return 0;
}
