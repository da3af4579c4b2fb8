// camcast-viewers: many MJPEG viewers at once, for the scale benchmark.
//
//   camcast-viewers --port P [--host 127.0.0.1] [--path /stream.mjpg,/camera/X/stream.mjpg]
//                   [--viewers N] [--threads T] [--warmup S] [--seconds S] [--auth BASE64]
//                   [--boundary --camcastframe]
//
// Opens N connections (paths taken in turn), reads every stream with T
// threads of epoll, and counts the images each viewer gets (the part
// boundaries) over the measured seconds, after the warm-up. A viewer whose
// connection ends connects again at once (to the same front), and the time
// from the end to its next image is noted. Prints one JSON line:
//   {"viewers":N,"images":total,"seconds":S,"fps_min":..,"fps_median":..,
//    "fps_max":..,"reconnects":R,"recovery_ms_max":..,"recovery_ms_median":..,
//    "unrecovered":U,"connect_errors":E,"refusals":F}
// (refusals: answers other than 200, after which the viewer connects again).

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
#include <vector>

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
  std::string boundary = "--camcastframe";  // what starts every part
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "camcast-viewers: %s\n", what.c_str());
  std::exit(1);
}

struct viewer {
  int fd = -1;
  std::string path;
  std::string tail;      // the last bytes of the previous read, for a boundary cut in two
  uint64_t counted = 0;  // images within the measured window
  bool lost = false;     // its connection ended, no image since
  clock_type::time_point lost_at{};
  std::vector<double> recoveries_ms;
  std::string since_lost;  // the first bytes after a reconnection, for a viewer that stays lost
  bool answered = false;   // the status line of this connection was read
  uint64_t reconnects = 0;
};

struct shared {
  const options* o = nullptr;
  sockaddr_in to{};
  clock_type::time_point start{}, stop{};
  std::atomic<uint64_t> connect_errors{0};
  std::atomic<uint64_t> refusals{0};  // answers other than 200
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
  const std::string_view kBoundary = sh.o->boundary;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  auto add = [&](size_t i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, vs[i].fd, &e);
  };
  for (size_t i = 0; i < vs.size(); ++i) {
    vs[i].fd = connectOne(sh, vs[i].path);
    vs[i].answered = false;
    if (vs[i].fd >= 0) add(i);
  }
  std::vector<char> buf(256 * 1024);
  std::vector<epoll_event> events(256);
  std::vector<size_t> retry;
  while (true) {
    const auto now = clock_type::now();
    if (now >= sh.stop) break;
    for (size_t i : retry) {
      vs[i].fd = connectOne(sh, vs[i].path);
      vs[i].answered = false;
      if (vs[i].fd >= 0) add(i);
    }
    retry.erase(std::remove_if(retry.begin(), retry.end(), [&](size_t i) { return vs[i].fd >= 0; }),
                retry.end());
    const int n =
        epoll_wait(ep, events.data(), static_cast<int>(events.size()), retry.empty() ? 100 : 20);
    for (int k = 0; k < n; ++k) {
      viewer& v = vs[events[k].data.u64];
      const ssize_t got = read(v.fd, buf.data(), buf.size());
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        epoll_ctl(ep, EPOLL_CTL_DEL, v.fd, nullptr);
        close(v.fd);
        v.fd = -1;
        ++v.reconnects;
        if (!v.lost) {
          v.lost = true;
          v.lost_at = clock_type::now();
        }
        retry.push_back(events[k].data.u64);
        continue;
      }
      // Count the boundaries in tail + what came.
      std::string_view data(buf.data(), static_cast<size_t>(got));
      if (!v.answered) {
        v.answered = true;
        // A refusal (502 from a front, 503 for too many viewers) ends this
        // try as a page's stream would end: connect again.
        if (data.substr(0, 12) != "HTTP/1.1 200" && data.substr(0, 12) != "HTTP/1.0 200") {
          ++sh.refusals;
          epoll_ctl(ep, EPOLL_CTL_DEL, v.fd, nullptr);
          close(v.fd);
          v.fd = -1;
          if (!v.lost) {
            v.lost = true;
            v.lost_at = clock_type::now();
          }
          retry.push_back(events[k].data.u64);
          continue;
        }
      }
      if (v.lost && v.since_lost.size() < 160)
        v.since_lost.append(data.substr(0, 160 - v.since_lost.size()));
      std::string joined = v.tail;
      joined.append(data.substr(0, std::min(data.size(), kBoundary.size())));
      size_t images = 0;
      for (size_t at = joined.find(kBoundary); at != std::string::npos;
           at = joined.find(kBoundary, at + 1))
        if (at < v.tail.size()) ++images;  // starts in the tail: cut across the reads
      for (size_t at = data.find(kBoundary); at != std::string_view::npos;
           at = data.find(kBoundary, at + 1))
        ++images;
      const size_t keep = std::min(data.size(), kBoundary.size() - 1);
      v.tail.assign(data.substr(data.size() - keep));
      if (images == 0) continue;
      const auto t = clock_type::now();
      if (v.lost) {
        v.lost = false;
        v.since_lost.clear();
        v.recoveries_ms.push_back(std::chrono::duration<double, std::milli>(t - v.lost_at).count());
      }
      if (t >= sh.start && t < sh.stop) v.counted += images;
    }
  }
  for (auto& v : vs)
    if (v.fd >= 0) close(v.fd);
  close(ep);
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
    else if (a == "--boundary")
      o.boundary = value();
    else
      fail("unknown option " + a);
  }
  if (o.port <= 0 || o.port > 65535 || o.viewers < 1 || o.threads < 1 || o.paths.empty() ||
      o.seconds <= 0 || o.boundary.size() < 2)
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
      "\"unrecovered\":%llu,\"connect_errors\":%llu,\"refusals\":%llu}\n",
      o.viewers, static_cast<unsigned long long>(images), o.seconds, fps.front(), median(fps),
      fps.back(), static_cast<unsigned long long>(reconnects),
      recoveries.empty() ? 0.0 : *std::max_element(recoveries.begin(), recoveries.end()),
      median(recoveries), static_cast<unsigned long long>(unrecovered),
      static_cast<unsigned long long>(sh.connect_errors.load()),
      static_cast<unsigned long long>(sh.refusals.load()));
  return 0;
}
