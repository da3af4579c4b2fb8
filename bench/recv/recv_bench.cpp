// camcast-recv's capacity against what one camcast can send.
//
// One camcast sends at most one fragment per 3 ms over UDP (7 ms over TCP):
// for a 40 kB image of 5 fragments that is 333 fragments and 66.7 images a
// second. Both benchmarks report x_camcast, the image rate reached (or, for
// the in-process one, the rate its CPU time per image allows) divided by that.
//
// BM_ReassembleAndPublish: datagrams straight into the reassembly and the hub,
// with 50 subscribers standing in for viewers. No sockets.
// BM_NewSenderFlood/N: datagrams from ever new addresses into a full table
// of N senders; the time per datagram at 50000 beside that at 32.
// BM_ReceiverWithViewers/N: the real listeners and HTTP server on one
// io_context thread, as in camcast-recv, with N (0 and 50) clients on /stream.mjpg,
// fed over the loopback at 10 times camcast's pace from a fresh socket per
// datagram. cpu_us_per_image is the receiving thread's CPU time per image.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/wire.h"
#include "recv/http/http.h"
#include "recv/ingest/listeners.h"
#include "recv/ingest/reassembly.h"
#include "support/loopback.h"
#include "support/mjpeg.h"

using namespace camcast::recv;

namespace {

constexpr size_t kImageSize = 40000;  // 4 full fragments and a short one
constexpr double kCamcastFragmentsPerSecond = 1000.0 / 3.0;
constexpr size_t kFragments = (kImageSize + kFragmentPayload - 1) / kFragmentPayload;
constexpr double kCamcastImagesPerSecond = kCamcastFragmentsPerSecond / kFragments;
constexpr int kViewers = 50;

std::vector<std::vector<uint8_t>> datagramsOf(uint32_t seed) {
  std::vector<uint8_t> image(kImageSize);
  uint32_t x = seed;
  for (auto& b : image) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  image[0] = 0xFF;
  image[1] = 0xD8;
  image[kImageSize - 2] = 0xFF;
  image[kImageSize - 1] = 0xD9;
  std::vector<std::vector<uint8_t>> out;
  for (size_t off = 0, k = 0; off < kImageSize; off += kFragmentPayload, ++k) {
    const size_t n = std::min<size_t>(kFragmentPayload, kImageSize - off);
    std::vector<uint8_t> d(4 + n);
    encode_int(static_cast<int32_t>(k), d.data(), 3);
    std::copy(image.begin() + static_cast<long>(off), image.begin() + static_cast<long>(off + n),
              d.begin() + 4);
    out.push_back(std::move(d));
  }
  return out;
}

void BM_ReassembleAndPublish(benchmark::State& state) {
  image_hub hub;
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> held(kViewers);
  for (int v = 0; v < kViewers; ++v)
    hub.subscribe([&held, v](const published_image& p) { held[static_cast<size_t>(v)] = p.jpeg; });
  reassembly_state r;
  r.hub = &hub;
  reassemblyReset(r, std::chrono::steady_clock::now());
  const auto datagrams = datagramsOf(1);
  sender_key key;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& d : datagrams)
      datagramReceive(r, key, "udp 127.0.0.1", d.data(), d.size(), now);
  }
  if (r.images_complete != static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("images lost");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kImageSize));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["x_camcast"] =
      static_cast<double>(state.iterations()) / elapsed / kCamcastImagesPerSecond;
}
BENCHMARK(BM_ReassembleAndPublish);

// A flood of one datagram each from new source addresses into a full sender
// table of N (32, the default, and 50000): each one makes a newcomer that
// takes the place of one without an image. The time per datagram should not
// grow with N (it grew in proportion when whom to forget was found by a scan).
void BM_NewSenderFlood(benchmark::State& state) {
  reassembly_state r;
  r.limits.max_senders = static_cast<size_t>(state.range(0));
  reassemblyReset(r, std::chrono::steady_clock::now());
  const std::vector<uint8_t> tiny(kUdpHeader + 1, 0);
  uint32_t k = 0;
  auto next = [&] {
    sender_key key;
    key.address[11] = static_cast<uint8_t>(k >> 24);
    key.address[12] = static_cast<uint8_t>(k >> 16);
    key.address[13] = static_cast<uint8_t>(k >> 8);
    key.address[14] = static_cast<uint8_t>(k);
    ++k;
    datagramReceive(r, key, "udp flood", tiny.data(), tiny.size(),
                    std::chrono::steady_clock::now());
  };
  while (r.senders.size() < r.limits.max_senders) next();  // full before the clock runs
  for (auto _ : state) next();
  state.SetItemsProcessed(state.iterations());
  state.counters["senders"] = static_cast<double>(r.senders.size());
}
BENCHMARK(BM_NewSenderFlood)->Arg(32)->Arg(50000);

double threadCpuSeconds(pthread_t t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_ReceiverWithViewers(benchmark::State& state) {
  const int viewer_count = static_cast<int>(state.range(0));
  // The hub and the console outlive the io_context: its handlers unsubscribe
  // viewers from the hub.
  image_hub hub;
  console_state console;
  consoleInit(console, false);
  reassembly_state r;
  boost::asio::io_context io(1);
  r.hub = &hub;
  reassemblyReset(r, std::chrono::steady_clock::now());
  listen_options lo;
  lo.addresses = {"127.0.0.1"};
  lo.udp_ports = lo.tcp_ports = {0};
  lo.tcp = false;
  listeners_state ls;
  const result<> started = listenersStart(io, lo, r, ls, console);
  if (!started) {
    state.SkipWithError(started.error.c_str());
    return;
  }
  http_options ho;
  ho.address = "127.0.0.1";
  ho.port = 0;
  ho.max_per_address = ho.max_connections;  // every viewer comes from 127.0.0.1
  const result<uint16_t> bound = httpStart(io, ho, hub);
  if (!bound) {
    state.SkipWithError(bound.error.c_str());
    return;
  }
  const uint16_t http_port = bound.value;
  auto work = boost::asio::make_work_guard(io);
  std::thread receiver([&io] { io.run(); });

  // The viewers: each asks for the stream, then one thread reads them all.
  std::vector<int> viewers;
  const std::string request = "GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int v = 0; v < viewer_count; ++v) {
    const int s = support::connectLoopback(http_port);
    if (s < 0 || send(s, request.data(), request.size(), MSG_NOSIGNAL) !=
                     static_cast<ssize_t>(request.size())) {
      state.SkipWithError("viewer cannot connect");
      break;
    }
    viewers.push_back(s);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> viewer_bytes{0};
  std::atomic<uint64_t> viewer_images{0};
  std::thread reader([&] {
    std::vector<pollfd> fds;
    for (int s : viewers) fds.push_back({s, POLLIN, 0});
    // Each viewer's stream read as parts, their bodies not kept.
    std::vector<support::mjpeg_reader> streams(fds.size(), support::mjpeg_reader(0));
    std::vector<support::mjpeg_part> parts;
    std::vector<char> buf(1 << 16);
    while (!stop) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t v = 0; v < fds.size(); ++v) {
        if (!(fds[v].revents & POLLIN)) continue;
        const ssize_t n = recv(fds[v].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        viewer_bytes += static_cast<uint64_t>(n);
        parts.clear();
        streams[v].feed(std::string_view(buf.data(), static_cast<size_t>(n)), parts);
        viewer_images += parts.size();
      }
    }
  });

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ls.udp_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto datagrams = datagramsOf(2);
  const auto gap = std::chrono::duration<double>(1.0 / (10 * kCamcastFragmentsPerSecond));
  const double cpu0 = threadCpuSeconds(receiver.native_handle());
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (auto _ : state) {
    for (const auto& d : datagrams) {
      while (std::chrono::steady_clock::now() < next) {
      }
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
      const int s = socket(AF_INET, SOCK_DGRAM, 0);  // a fresh source port, as camcast does
      sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      close(s);
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last images through
  const double cpu = threadCpuSeconds(receiver.native_handle()) - cpu0;
  work.reset();
  io.stop();
  receiver.join();
  stop = true;
  reader.join();
  for (int s : viewers) close(s);

  const double images = static_cast<double>(r.images_complete);
  state.counters["images_received"] = images;
  state.counters["images_sent"] = static_cast<double>(state.iterations());
  state.counters["images_dropped"] = static_cast<double>(r.images_dropped);
  state.counters["x_camcast"] = images / elapsed / kCamcastImagesPerSecond;
  state.counters["cpu_us_per_image"] = images > 0 ? cpu / images * 1e6 : 0;
  state.counters["capacity_x_camcast"] = images > 0 ? images / cpu / kCamcastImagesPerSecond : 0;
  // Bytes the viewers read over the images' bytes times viewers: about 1 when
  // every viewer got every image (part headers make it a little more). And
  // the images they read whole over images times viewers: 1 then (a little
  // less, as each viewer's newest image has no boundary behind it yet).
  if (viewer_count > 0 && images > 0) {
    state.counters["viewer_share"] =
        static_cast<double>(viewer_bytes) / (images * kImageSize * viewer_count);
    state.counters["viewer_image_share"] =
        static_cast<double>(viewer_images) / (images * viewer_count);
  }
}
BENCHMARK(BM_ReceiverWithViewers)
    ->Arg(0)
    ->Arg(kViewers)
    ->Iterations(400)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
