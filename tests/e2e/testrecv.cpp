// camcast-testrecv: counts the images that camcast sends, for the soak run.
//
//   camcast-testrecv udp|tcp PORT [SECONDS [LATEST_FILE]]
//
// Listens on 127.0.0.1:PORT (0: an ephemeral port, printed first), prints one
// line a second and a final "total" line when SECONDS have passed (0: until
// SIGINT or SIGTERM). With LATEST_FILE, every whole image is written there.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/receiver.h"

using namespace support;

namespace {

volatile sig_atomic_t stop_requested = 0;

void onStop(int) { stop_requested = 1; }

struct counts {
  uint64_t images = 0;
  uint64_t whole = 0;
  uint64_t broken = 0;
  uint64_t last_size = 0;
};

void saveLatest(const std::string& path, const received_image& image) {
  // Written beside and renamed, so that a reader never sees half an image.
  const std::string partial = path + ".part";
  FILE* f = std::fopen(partial.c_str(), "wb");
  if (f == nullptr) return;
  const bool ok = std::fwrite(image.bytes.data(), 1, image.bytes.size(), f) == image.bytes.size();
  if (std::fclose(f) == 0 && ok) std::rename(partial.c_str(), path.c_str());
}

void printLine(const char* what, const counts& c, const test_receiver& rx) {
  std::printf("%s images %llu whole %llu broken %llu last_bytes %llu fragments %llu%s%s\n", what,
              static_cast<unsigned long long>(c.images), static_cast<unsigned long long>(c.whole),
              static_cast<unsigned long long>(c.broken),
              static_cast<unsigned long long>(c.last_size),
              static_cast<unsigned long long>(rx.fragments), rx.corrupt ? " corrupt" : "",
              rx.peer_closed ? " closed" : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "udp") != 0 && std::strcmp(argv[1], "tcp") != 0)) {
    std::fprintf(stderr, "usage: %s udp|tcp PORT [SECONDS [LATEST_FILE]]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 0;
  const std::string latest = argc > 4 ? argv[4] : "";
  if (port < 0 || port > 65535 || seconds < 0) {
    std::fprintf(stderr, "%s: bad port or seconds\n", argv[0]);
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = onStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  test_receiver rx;
  const transport_kind kind = argv[1][0] == 'u' ? transport_kind::udp : transport_kind::tcp;
  if (!receiverOpen(rx, kind, "127.0.0.1", static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d: %s\n", argv[0], port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u (%s)\n", rx.port, argv[1]);
  std::fflush(stdout);

  counts c;
  const auto start = std::chrono::steady_clock::now();
  auto next_line = start + std::chrono::seconds(1);
  while (stop_requested == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (seconds > 0 && now >= start + std::chrono::seconds(seconds)) break;
    std::vector<received_image> images;
    receiverPoll(rx, 100, images);
    for (const received_image& image : images) {
      ++c.images;
      c.last_size = image.bytes.size();
      if (isWholeJpeg(image)) {
        ++c.whole;
        if (!latest.empty()) saveLatest(latest, image);
      } else {
        ++c.broken;
      }
    }
    if (std::chrono::steady_clock::now() >= next_line) {
      printLine("so far", c, rx);
      next_line += std::chrono::seconds(1);
    }
  }
  // Whatever is still in the socket was sent before the stop.
  std::vector<received_image> rest;
  while (receiverPoll(rx, 200, rest) || !rest.empty()) {
    for (const received_image& image : rest) {
      ++c.images;
      c.last_size = image.bytes.size();
      isWholeJpeg(image) ? ++c.whole : ++c.broken;
    }
    rest.clear();
  }
  printLine("total", c, rx);
  receiverClose(rx);
  return 0;
}
