// The per-frame work of the pipeline against what it cannot go below: the
// mandated pauses plus libjpeg-turbo's own encode of the same image to memory,
// both measured in the same iteration. Also the parts that make up the rest,
// and what a 3000 us pause really takes with and without a fine timer slack.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "jpeg_probe.h"
#include "image/convert.h"
#include "image/jpeg_writer.h"
#include "net/pause.h"
#include "net/pipeline.h"
#include "net/transport.h"
#include "net/wire.h"
#include "support/temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<uint8_t>;

// Gives elapsed seconds as a double; callers multiply by 1e6 for microsecond counters. The clock
// is monotonic, so a change of wall time can't skew a result.
double secondsSince(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The JPEG file lives on tmpfs, as it would in a deployment that cares.
struct shm_dir {
  // Members initialise in declaration order, and file is built from path, which is read from dir,
  // so the three must stay in this order.
  support::temp_dir dir{"camcast-bench", "/dev/shm"};
  std::string path = dir.path;
  std::string file = path + "/frame.jpg";
};

// Swallows whatever arrives on a loopback UDP port or one accepted TCP connection.
class sink {
 public:
  // Reads on a loopback port that the kernel picks. For TCP it also makes the pipeline's own
  // connection, through the global transport, so settings should be filled in before a sink is
  // built.
  explicit sink(int32_t comm_type) {
    const bool tcp = comm_type == COMM_TCP;
    listen_fd_ = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    // The 8 MiB request comes before listen() because an accepted TCP socket takes its buffer size
    // from the listening one. The kernel may grant less.
    const int size = 8 << 20;
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still zero here, so bind picks a free port and getsockname reads back which one
    // it was.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    port = ntohs(a.sin_port);
    // For UDP the bound socket is also the one read from; for TCP the accepted connection replaces
    // it below. The destructor compares the two descriptors to tell the cases apart.
    read_fd_ = listen_fd_;
    if (tcp) {
      listen(listen_fd_, 1);
      transport.sock_remote = a;
      // Connecting before accept() on the same thread works because the kernel completes the
      // handshake for a listening socket and queues the connection until it is accepted.
      connect_remote();
      read_fd_ = accept(listen_fd_, nullptr, nullptr);
    }
    // Started last, once read_fd_ has its final value, since the thread reads that field without a
    // lock.
    reader_ = std::thread([this] {
      bytes buffer(1 << 16);
      while (!stop_) {
        pollfd p{read_fd_, POLLIN, 0};
        // The 20 ms timeout bounds how long the destructor waits for stop_ to be noticed. A recv
        // of 0 means the TCP peer has closed; without the return, poll would keep reporting the
        // socket readable and the loop would spin.
        if (poll(&p, 1, 20) > 0 && recv(read_fd_, buffer.data(), buffer.size(), 0) == 0) return;
      }
    });
  }
  ~sink() {
    // Stop, join, then close: the descriptors must stay open until the reader is done with them.
    stop_ = true;
    reader_.join();
    if (read_fd_ != listen_fd_) {
      close(read_fd_);
      close(transport.remote_id);
    }
    close(listen_fd_);
  }
  uint16_t port = 0;

 private:
  int listen_fd_ = -1;
  int read_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A camera-like scene: smooth gradients, a few edges, a little sensor noise.
bytes sceneFrame(int width, int height, int32_t format) {
  // Any format other than INPUT_GREY is laid out as two bytes per pixel, luma first and chroma
  // second.
  const int bpp = format == INPUT_GREY ? 1 : 2;
  bytes frame(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bpp));
  // The fixed seed makes each call with the same arguments return the same frame, so runs encode
  // identical data. The top four bits are used because the low bits of such a generator repeat
  // after short periods.
  uint32_t noise = 12345;
  auto next = [&noise] {
    noise = noise * 1664525u + 1013904223u;
    return static_cast<int>(noise >> 28);  // 0..15
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int dx = x - width / 2, dy = y - height / 2;
      const bool disc = dx * dx + dy * dy < (height / 4) * (height / 4);
      // Bars are width / 8 wide, every other one drawn, in the bottom quarter. The width must be
      // at least 8, or this divides by zero.
      const bool bar = (x / (width / 8)) % 2 == 0 && y > height * 3 / 4;
      // At 640x480 the centre pixel (320, 240) lies in the disc and outside the bars: 40 + 75 + 20
      // + 50 = 185, plus noise of 0 to 15. Its U byte is 128 - 40 + 15 = 103.
      int luma = 40 + 150 * x / width + 40 * y / height + (disc ? 50 : 0) - (bar ? 30 : 0) + next();
      luma = luma < 0 ? 0 : (luma > 255 ? 255 : luma);
      const size_t at =
          (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
          static_cast<size_t>(bpp);
      frame[at] = static_cast<uint8_t>(luma);
      if (bpp == 2)  // U on even pixels, V on odd ones
        frame[at + 1] = static_cast<uint8_t>(x % 2 == 0 ? 128 + (disc ? -40 : 20) + y * 30 / height
                                                        : 128 + (bar ? 50 : -10) + x * 20 / width);
    }
  }
  return frame;
}

// libjpeg-turbo on its own: the same parameters as the file writer, into memory.
size_t encodeToMemory(const uint8_t* image, int width, int height, int components) {
  // Quality is read from the global settings, so setUp must have run first.
  return jpegProbeEncode(image, width, height, components, settings.jpegQuality);
}

// Replaces the whole settings object so nothing carries over from the previous benchmark. Values
// such as comm_type and remote_port must therefore be assigned after this call.
void setUp(const shm_dir& dir, int32_t format, int width, int height) {
  settings = run_settings{};
  settings.jpegFilename = dir.file.c_str();
  settings.input_format = format;
  settings.width = width;
  settings.height = height;
  settings.remote_ip = "127.0.0.1";
}

// Args: input format, width, height, transport.
void BM_Frame(benchmark::State& state) {
  const auto format = static_cast<int32_t>(state.range(0));
  const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
  const auto comm_type = static_cast<int32_t>(state.range(3));
  shm_dir dir;
  setUp(dir, format, width, height);
  settings.comm_type = comm_type;
  pacingInit();
  sink receiver(comm_type);
  settings.remote_port = receiver.port;

  const bytes frame = sceneFrame(width, height, format);
  bytes rgb;
  if (format != INPUT_GREY) {
    rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    // Converted once, outside the loop, so the limit holds only the encode, while conversion done
    // inside imageProcess counts as overhead.
    YUV422toRGB888(width, height, frame.data(), rgb.data());
  }
  const uint8_t* encoder_input = format == INPUT_GREY ? frame.data() : rgb.data();
  const int components = format == INPUT_GREY ? 1 : 3;
  const double pause = comm_type == COMM_TCP ? 7000e-6 : 3000e-6;

  double frame_total = 0, limit_total = 0, encode_total = 0, fragments_total = 0;
  for (auto _ : state) {
    const auto start = clock_type::now();
    imageProcess(frame.data());
    const double frame_time = secondsSince(start);
    // Only the pipeline's time is reported; the reference encode below runs in the same iteration
    // but stays out of the result.
    state.SetIterationTime(frame_time);

    const auto encode_start = clock_type::now();
    benchmark::DoNotOptimize(encodeToMemory(encoder_input, width, height, components));
    const double encode_time = secondsSince(encode_start);

    // A partly filled last fragment costs a full pause too: 4 full fragments with 10 bytes left
    // over count as 5.
    const double fragments = pipeline.num_fragments + (pipeline.remaining_bytes != 0 ? 1 : 0);
    frame_total += frame_time;
    encode_total += encode_time;
    fragments_total += fragments;
    // Five UDP fragments and a 4 ms encode give a limit of 5 * 3000 + 4000 = 19000 us.
    limit_total += fragments * pause + encode_time;
  }
  const double n = static_cast<double>(state.iterations());
  // A ratio of sums, so long frames weigh more than short ones; 1.0 would mean no cost beyond
  // pauses and encode.
  state.counters["ratio"] = frame_total / limit_total;
  state.counters["fragments"] = fragments_total / n;
  state.counters["limit_us"] = limit_total / n * 1e6;
  state.counters["encode_us"] = encode_total / n * 1e6;
  state.counters["over_us"] = (frame_total - limit_total) / n * 1e6;
  // Zeroed first, so a failed stat reports 0 bytes. Otherwise this is the size of the file as the
  // last iteration left it.
  struct stat st {};
  stat(dir.file.c_str(), &st);
  state.counters["jpeg_bytes"] = static_cast<double>(st.st_size);
}

// Two formats, two sizes and two transports give eight runs. The argument named tcp carries the
// raw COMM_ value.
void frameArgs(benchmark::internal::Benchmark* b) {
  for (int32_t format : {INPUT_YUYV, INPUT_GREY})
    for (auto [w, h] : {std::pair{640, 480}, std::pair{1280, 720}})
      for (int32_t t : {COMM_UDP, COMM_TCP}) b->Args({format, w, h, t});
  b->ArgNames({"fmt", "w", "h", "tcp"});
}
BENCHMARK(BM_Frame)->Apply(frameArgs)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---- The pieces of the per-frame work, without the pauses ----

void BM_ConvertYUYV(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const bytes frame = sceneFrame(width, height, INPUT_YUYV);
  bytes rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (auto _ : state) {
    YUV422toRGB888(width, height, frame.data(), rgb.data());
    // Makes the compiler treat the converted pixels as used, so the writes to rgb can't be
    // dropped.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConvertYUYV)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

// jpegWrite into the file next to the same encode into memory.
void BM_JpegWriteVsMemory(benchmark::State& state) {
  const auto format = static_cast<int32_t>(state.range(0));
  const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
  shm_dir dir;
  setUp(dir, format, width, height);
  const bytes frame = sceneFrame(width, height, format);
  bytes rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  if (format != INPUT_GREY) YUV422toRGB888(width, height, frame.data(), rgb.data());
  const uint8_t* image = format == INPUT_GREY ? frame.data() : rgb.data();
  double file_total = 0, memory_total = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    // jpegWrite takes only the image pointer, so the size and file name have to be in settings
    // already.
    jpegWrite(image);
    const double file_time = secondsSince(start);
    start = clock_type::now();
    benchmark::DoNotOptimize(encodeToMemory(image, width, height, format == INPUT_GREY ? 1 : 3));
    memory_total += secondsSince(start);
    file_total += file_time;
    state.SetIterationTime(file_time);
  }
  state.counters["ratio"] = file_total / memory_total;
}
BENCHMARK(BM_JpegWriteVsMemory)
    ->Args({INPUT_YUYV, 640, 480})
    ->Args({INPUT_GREY, 640, 480})
    ->ArgNames({"fmt", "w", "h"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The file round trip and the per-datagram sockets: imageSendFile less its pauses.
void BM_SendFileUdp(benchmark::State& state) {
  shm_dir dir;
  setUp(dir, 3, 640, 480);
  pacingInit();
  sink receiver(COMM_UDP);
  settings.remote_port = receiver.port;
  const size_t size = static_cast<size_t>(state.range(0));
  {
    // The file is filled with plain bytes before timing starts; sending is measured here, not
    // encoding.
    FILE* f = std::fopen(dir.file.c_str(), "wb");
    const bytes content(size, 0x5A);
    std::fwrite(content.data(), 1, size, f);
    std::fclose(f);
  }
  // Rounds up to whole fragments. With a payload of 8500, 42400 bytes give (42400 + 8499) / 8500 =
  // 5.
  const double fragments = static_cast<double>((size + kFragmentPayload - 1) / kFragmentPayload);
  double total = 0;
  for (auto _ : state) {
    const auto start = clock_type::now();
    imageSendFile();
    const double t = secondsSince(start);
    total += t;
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  // What each fragment costs beyond its 3000 us pause. A mean of 15500 us over 5 fragments gives
  // (15500 - 15000) / 5 = 100.
  state.counters["per_fragment_over_us"] = (total / n - fragments * 3000e-6) / fragments * 1e6;
}
// 100 bytes short of five times 8500, so that the last fragment is a partial one.
BENCHMARK(BM_SendFileUdp)->Arg(5 * 8500 - 100)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SendMsg(benchmark::State& state) {
  // Neither setUp nor pacingInit is needed, as send_msg gets its address and port as arguments and
  // a UDP sink leaves transport alone.
  sink receiver(COMM_UDP);
  const bytes datagram(kMaxDatagram, 0x33);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        send_msg("127.0.0.1", receiver.port, datagram.data(), static_cast<int>(datagram.size())));
}
BENCHMARK(BM_SendMsg)->Unit(benchmark::kMicrosecond);

// ---- What a 3000 us pause takes ----
// kind 0: usleep with the default timer slack; 1: usleep with a slack of
// 1 us; 2: the pipeline's pause (slack 1 us, as after pacingInit).

void BM_Pause3000(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  // Timer slack belongs to the thread, so the old value is saved here and put back after the loop;
  // otherwise later benchmarks on this thread would inherit the setting.
  const unsigned long previous = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  // 0 asks for the thread's default slack back.
  prctl(PR_SET_TIMERSLACK, kind == 0 ? 0UL : 1UL, 0UL, 0UL, 0UL);
  double total = 0, worst = 0;
  for (auto _ : state) {
    const auto start = clock_type::now();
    if (kind == 2)
      pacePause(3000);
    else
      usleep(3000);
    const double t = secondsSince(start);
    total += t;
    worst = std::max(worst, t);
    state.SetIterationTime(t);
  }
  prctl(PR_SET_TIMERSLACK, previous, 0UL, 0UL, 0UL);
  const double n = static_cast<double>(state.iterations());
  state.counters["mean_us"] = total / n * 1e6;
  state.counters["worst_us"] = worst * 1e6;
  // A mean of 3060 us gives (1.02 - 1) * 100 = 2 percent.
  state.counters["over_pct"] = (total / n / 3000e-6 - 1) * 100;
}
// The fixed count gives each kind the same 500 samples, which keeps worst_us comparable, since a
// maximum tends to grow with the number of samples.
BENCHMARK(BM_Pause3000)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("kind")
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Stays outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
