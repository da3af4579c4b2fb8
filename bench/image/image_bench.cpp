// Converters and jpegWrite against their baselines, side by side in one run.
// Prints "ratio ..." lines at the end:
//   naive/converter  straightforward per-pixel double evaluation over ours (goal >= 3)
//   converter/plain  ours over a plain 2-bytes-in, 3-bytes-out loop (the memory bound)
//   naive/portable   the same for the kernel used without AVX2
//   UYVY, NV12, YU12 naive/converter: per-pixel double evaluation over the
//                    converters, which gather pairs into YUYV for its kernel
//   BGR24 naive/converter: a per-pixel swap written plainly over ours
//   jpegWrite/memory jpegWrite to a tmpfs file over libjpeg encoding to memory (goal <= 1.15)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "jpeg_probe.h"
#include "image/convert.h"
#include "image/convert_kernels.h"
#include "image/jpeg_writer.h"
#include "support/temp_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

// A camera-like frame: smooth gradients with some noise, not constant bytes.
// Three bytes a pixel, enough for every format's frame.
bytes sourceFrame(int width, int height) {
  bytes frame(3 * static_cast<size_t>(width) * height);
  uint32_t noise = 1;
  for (size_t i = 0; i < frame.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    frame[i] = static_cast<uint8_t>((i / 2 % width) * 255 / width + (noise >> 28));
  }
  return frame;
}

uint8_t naiveByte(double value) {
  if (value >= 255.0) return 255;
  if (value < 0) return 0;
  return static_cast<uint8_t>(value);
}

void naiveYUV422(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst) {
  const uint8_t* y = src;
  const uint8_t* u = src + 1;
  const uint8_t* v = src + 3;
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t col = 0; col < width; ++col) {
      const double red = *y + (*v - 128) * 1.402;
      const double green = (*y + (*u - 128) * (-0.344)) + (*v - 128) * (-0.714);
      const double blue = *y + (*u - 128) * 1.772;
      *dst++ = naiveByte(red);
      *dst++ = naiveByte(green);
      *dst++ = naiveByte(blue);
      y += 2;
      if (col % 2 == 1) {
        u += 4;
        v += 4;
      }
    }
  }
}

// The RGB565 arithmetic written per pixel with ints, as a first attempt would.
void naiveRGB565(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst) {
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t col = 0; col < width; ++col) {
      const int value = src[0] | (src[1] << 8);
      *dst++ = static_cast<uint8_t>(((value >> 11) & 0x1F) << 3);
      *dst++ = static_cast<uint8_t>(((value >> 5) & 0x3F) << 2);
      *dst++ = static_cast<uint8_t>((value & 0x1F) << 3);
      src += 2;
    }
  }
}

inline void naivePixel(int y, int u, int v, uint8_t* dst) {
  const double red = y + (v - 128) * 1.402;
  const double green = (y + (u - 128) * (-0.344)) + (v - 128) * (-0.714);
  const double blue = y + (u - 128) * 1.772;
  dst[0] = naiveByte(red);
  dst[1] = naiveByte(green);
  dst[2] = naiveByte(blue);
}

// The other YUV layouts, each pixel's samples looked up where they lie.
void naiveUYVY(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst) {
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* s = src + static_cast<size_t>(row) * 2 * width;
    for (int32_t col = 0; col < width; ++col, dst += 3) {
      const uint8_t* group = s + 4 * (col / 2);
      naivePixel(group[1 + 2 * (col % 2)], group[0], group[2], dst);
    }
  }
}

void naiveNV12(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst) {
  const uint8_t* uv = src + static_cast<size_t>(width) * height;
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t col = 0; col < width; ++col, dst += 3) {
      const uint8_t* c = uv + static_cast<size_t>(row / 2) * width + 2 * (col / 2);
      naivePixel(src[static_cast<size_t>(row) * width + col], c[0], c[1], dst);
    }
  }
}

void naiveYU12(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst) {
  const uint8_t* cb = src + static_cast<size_t>(width) * height;
  const uint8_t* cr = cb + static_cast<size_t>(width / 2) * (height / 2);
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t col = 0; col < width; ++col, dst += 3) {
      const size_t c = static_cast<size_t>(row / 2) * (width / 2) + col / 2;
      naivePixel(src[static_cast<size_t>(row) * width + col], cb[c], cr[c], dst);
    }
  }
}

void naiveBGR24(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst) {
  const size_t pixels = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < pixels; ++i) {
    dst[3 * i] = src[3 * i + 2];
    dst[3 * i + 1] = src[3 * i + 1];
    dst[3 * i + 2] = src[3 * i];
  }
}

void plainCopy(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst) {
  const size_t pixels = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < pixels; ++i) {
    dst[3 * i] = src[2 * i];
    dst[3 * i + 1] = src[2 * i + 1];
    dst[3 * i + 2] = src[2 * i];
  }
}

using convert_fn = void (*)(int32_t, int32_t, const uint8_t*, uint8_t*);

void runConvert(benchmark::State& state, convert_fn fn) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  const bytes src = sourceFrame(width, height);
  bytes dst(3 * static_cast<size_t>(width) * height);
  for (auto _ : state) {
    fn(width, height, src.data(), dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * width * height);
}

void YUV422_naive(benchmark::State& s) { runConvert(s, naiveYUV422); }
void YUV422_plain(benchmark::State& s) { runConvert(s, plainCopy); }
void YUV422_converter(benchmark::State& s) {
  runConvert(s, [](int32_t w, int32_t h, const uint8_t* src, uint8_t* dst) {
    YUV422toRGB888(w, h, src, dst);
  });
}
// The portable kernels alone: what CPUs without AVX2 (and other
// architectures, vectorised by the compiler) run.
void YUV422_portable(benchmark::State& s) {
  runConvert(s, [](int32_t w, int32_t h, const uint8_t* src, uint8_t* dst) {
    yuyvPairsPortable(src, dst, static_cast<size_t>(w) * h / 2);
  });
}
void RGB565_naive(benchmark::State& s) { runConvert(s, naiveRGB565); }
void RGB565_plain(benchmark::State& s) { runConvert(s, plainCopy); }
void RGB565_converter(benchmark::State& s) {
  runConvert(s, [](int32_t w, int32_t h, const uint8_t* src, uint8_t* dst) {
    RGB565toRGB888(w, h, src, dst);
  });
}
void RGB565_portable(benchmark::State& s) {
  runConvert(s, [](int32_t w, int32_t h, const uint8_t* src, uint8_t* dst) {
    rgb565PixelsPortable(src, dst, static_cast<size_t>(w) * h);
  });
}

void UYVY_naive(benchmark::State& s) { runConvert(s, naiveUYVY); }
void UYVY_converter(benchmark::State& s) {
  runConvert(s, [](int32_t w, int32_t h, const uint8_t* src, uint8_t* dst) {
    UYVYtoRGB888(w, h, src, dst);
  });
}
void NV12_naive(benchmark::State& s) { runConvert(s, naiveNV12); }
void NV12_converter(benchmark::State& s) {
  runConvert(s, [](int32_t w, int32_t h, const uint8_t* src, uint8_t* dst) {
    NV12toRGB888(w, h, src, dst);
  });
}
void YU12_naive(benchmark::State& s) { runConvert(s, naiveYU12); }
void YU12_converter(benchmark::State& s) {
  runConvert(s, [](int32_t w, int32_t h, const uint8_t* src, uint8_t* dst) {
    YU12toRGB888(w, h, src, dst);
  });
}
void BGR24_naive(benchmark::State& s) { runConvert(s, naiveBGR24); }
void BGR24_converter(benchmark::State& s) {
  runConvert(s, [](int32_t w, int32_t h, const uint8_t* src, uint8_t* dst) {
    BGR24toRGB888(w, h, src, dst);
  });
}

// The JPEG benchmarks encode one YUYV camera frame converted to RGB888.
bytes rgbFrame(int32_t width, int32_t height) {
  const bytes src = sourceFrame(width, height);
  bytes rgb(3 * static_cast<size_t>(width) * height);
  YUV422toRGB888(width, height, src.data(), rgb.data());
  return rgb;
}

std::string bench_dir;  // on tmpfs, made by main

void jpegWrite_file(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  const bytes rgb = rgbFrame(width, height);
  const std::string path = bench_dir + "/frame.jpg";
  settings.jpegFilename = path.c_str();
  settings.width = width;
  settings.height = height;
  settings.input_format = INPUT_YUYV;
  settings.jpegQuality = 70;
  for (auto _ : state) jpegWrite(rgb.data());
  std::remove(path.c_str());
}

// The same library calls with the image going to memory instead of a file.
void jpegWrite_memory(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  const bytes rgb = rgbFrame(width, height);
  for (auto _ : state) benchmark::DoNotOptimize(jpegProbeEncode(rgb.data(), width, height, 3, 70));
}

// Every benchmark runs several times, the repetitions of all of them shuffled
// together (random interleaving, see main), so that a noisy moment on the
// machine hits both sides of a ratio alike.
constexpr int kRepetitions = 5;

#define CAMCAST_SIZES ->Args({640, 480})->Args({1280, 720})->Repetitions(kRepetitions)->MinTime(0.1)
BENCHMARK(YUV422_naive) CAMCAST_SIZES;
BENCHMARK(YUV422_plain) CAMCAST_SIZES;
BENCHMARK(YUV422_converter) CAMCAST_SIZES;
BENCHMARK(YUV422_portable) CAMCAST_SIZES;
BENCHMARK(RGB565_naive) CAMCAST_SIZES;
BENCHMARK(RGB565_plain) CAMCAST_SIZES;
BENCHMARK(RGB565_converter) CAMCAST_SIZES;
BENCHMARK(RGB565_portable) CAMCAST_SIZES;
BENCHMARK(UYVY_naive) CAMCAST_SIZES;
BENCHMARK(UYVY_converter) CAMCAST_SIZES;
BENCHMARK(NV12_naive) CAMCAST_SIZES;
BENCHMARK(NV12_converter) CAMCAST_SIZES;
BENCHMARK(YU12_naive) CAMCAST_SIZES;
BENCHMARK(YU12_converter) CAMCAST_SIZES;
BENCHMARK(BGR24_naive) CAMCAST_SIZES;
BENCHMARK(BGR24_converter) CAMCAST_SIZES;
BENCHMARK(jpegWrite_memory) CAMCAST_SIZES;
BENCHMARK(jpegWrite_file) CAMCAST_SIZES;

// Keeps the fastest real time per iteration of every run name: the least
// disturbed measurement of each.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> best;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double t = run.GetAdjustedRealTime();
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      auto it = best.find(name);
      if (it == best.end() || t < it->second) best[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // tmpfs where there is one, else the system's temporary folder.
  std::optional<support::temp_dir> dir;
  for (const char* parent : {"/dev/shm", ""}) {
    try {
      dir.emplace("camcast-bench", parent);
      break;
    } catch (const std::exception& e) {
      if (*parent == '\0') {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
      }
    }
  }
  bench_dir = dir->path;

  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);  // later flags on the command line still win
  int args_count = static_cast<int>(args.size());
  benchmark::Initialize(&args_count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto ratio = [&](const std::string& num, const std::string& den, const std::string& size,
                         const char* label, const char* goal) {
    const auto a = reporter.best.find(num + "/" + size);
    const auto b = reporter.best.find(den + "/" + size);
    if (a == reporter.best.end() || b == reporter.best.end()) return;
    std::printf("ratio %-32s %-9s %6.2f%s\n", label, size.c_str(), a->second / b->second, goal);
  };
  for (const char* size : {"640/480", "1280/720"}) {
    ratio("YUV422_naive", "YUV422_converter", size, "YUV422toRGB888 naive/converter",
          "  (goal >= 3)");
    ratio("YUV422_converter", "YUV422_plain", size, "YUV422toRGB888 converter/plain", "");
    ratio("YUV422_naive", "YUV422_portable", size, "YUV422toRGB888 naive/portable", "");
    ratio("RGB565_naive", "RGB565_converter", size, "RGB565toRGB888 naive/converter",
          "  (goal >= 3)");
    ratio("RGB565_converter", "RGB565_plain", size, "RGB565toRGB888 converter/plain", "");
    ratio("RGB565_naive", "RGB565_portable", size, "RGB565toRGB888 naive/portable", "");
    for (const char* f : {"UYVY", "NV12", "YU12", "BGR24"})
      ratio(std::string(f) + "_naive", std::string(f) + "_converter", size,
            (std::string(f) + " naive/converter").c_str(), "");
    ratio("jpegWrite_file", "jpegWrite_memory", size, "jpegWrite tmpfs/memory", "  (goal <= 1.15)");
  }
  return 0;
}
