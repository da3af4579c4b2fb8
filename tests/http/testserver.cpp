// camcast-http-testserver: the HTTP side of camcast-recv with a built-in
// image source, for the browser test. Prints "port N" once it listens and
// ends by itself after --seconds; with --images N it stops publishing after N.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "recv/http/http.h"
#include "recv/core/hub.h"
#include "support/test_images.h"

namespace {

// Publishes generated JPEGs at a fixed rate into a hub that an HTTP server serves from, until a
// time limit ends the process. main fills the global source from the command line, starts the
// server and arms two timers: one runs tick, which publishes an image and arms itself again, the
// other stops the io_context. The statistics functions read the counters that tick updates.
// Options must be set before httpStart is called, and the hub must outlive the handlers that refer
// to it.
struct source_state {
  int width = 320;
  int height = 240;
  double fps = 10;
  double seconds = 60;
  unsigned limit = 0;  // images to publish; 0: no end
  unsigned images = 0;
  size_t last_size = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};
source_state source;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: camcast-http-testserver [--address A] [--port N] [--credentials FILE]\n"
               "       [--width W] [--height H] [--fps F] [--seconds S] [--images N]\n");
  std::exit(1);
}

// The shape of camcast-recv's statistics for its one sender.
std::string senderStats() {
  char buf[512];
  std::snprintf(
      buf, sizeof buf,
      "{\"sender\": \"test\", \"transport\": \"udp\", \"connected\": true, "
      "\"images_complete\": %u, \"images_dropped\": 0, \"fragments_lost\": 0, \"fps\": %.2f, "
      "\"bytes_per_second\": %.0f, \"last_image_size\": %zu, \"last_image_time\": null, "
      "\"width\": %d, \"height\": %d}",
      source.images, source.fps, source.fps * double(source.last_size), source.last_size,
      source.width, source.height);
  return buf;
}

std::string stats() {
  const double up =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - source.started).count();
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "{\"uptime_s\": %.3f, \"images_complete\": %u, \"images_dropped\": 0, "
                "\"fragments_lost\": 0, ",
                up, source.images);
  // The text in buf is an unfinished JSON object that ends in a comma; the senders list and the
  // closing brace complete it.
  return buf + std::string("\"senders\": [") + senderStats() + "]}";
}

void tick(boost::asio::steady_timer& timer, camcast::recv::image_hub& hub) {
  // The image number is the count before it is raised, so the first picture is made with n = 0.
  auto jpeg = std::make_shared<const std::vector<uint8_t>>(
      support::makeTestJpeg(source.width, source.height, source.images));
  // Has to come before jpeg is moved into the image, which leaves the pointer empty.
  source.last_size = jpeg->size();
  ++source.images;
  camcast::recv::published_image image;
  image.jpeg = std::move(jpeg);
  image.sender = "test";
  image.address[10] = image.address[11] = 0xFF;  // from 127.0.0.1
  image.address[12] = 127;
  image.address[15] = 1;
  image.when = std::chrono::system_clock::now();
  image.width = source.width;
  image.height = source.height;
  hub.publish(std::move(image));
  // Returning without arming the timer ends the publishing only; the server goes on answering
  // until the time limit.
  if (source.limit != 0 && source.images >= source.limit) return;
  // Counts from the planned time and not from now, so delays do not add up. At 10 images per
  // second the step is 100000 microseconds.
  timer.expires_at(timer.expiry() + std::chrono::microseconds(long(1e6 / source.fps)));
  timer.async_wait([&timer, &hub](boost::system::error_code ec) {
    if (!ec) tick(timer, hub);
  });
}

}  // namespace

int main(int argc, char** argv) {
  camcast::recv::http_options options;
  options.port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Each option takes a value, so one at the end of the line without a value is an error.
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--address")
      options.address = v;
    else if (a == "--port")
      options.port = uint16_t(std::atoi(v));
    else if (a == "--credentials")
      options.credentials_file = v;
    else if (a == "--width")
      source.width = std::atoi(v);
    else if (a == "--height")
      source.height = std::atoi(v);
    else if (a == "--fps")
      source.fps = std::atof(v);
    else if (a == "--seconds")
      source.seconds = std::atof(v);
    else if (a == "--images")
      source.limit = unsigned(std::atoi(v));
    else
      usage();
  }
  // atoi and atof give 0 for text that is not a number, so such a width, height, rate or duration
  // is caught here too. The rate being above 0 also protects the division in tick.
  if (source.width < 16 || source.height < 16 || source.fps <= 0 || source.fps > 1000 ||
      source.seconds <= 0 || source.seconds > 3600) {
    usage();
  }

  camcast::recv::image_hub hub;  // outlives io's handlers
  boost::asio::io_context io;
  options.stats_json = stats;
  options.camera_stats_json = [&hub](camcast::recv::camera& c) {
    return "{\"camera\": " +
           camcast::recv::cameraJson(hub.cameras, c, std::chrono::steady_clock::now()) +
           ", \"senders\": [" + senderStats() + "]}";
  };
  const camcast::recv::result<uint16_t> bound = camcast::recv::httpStart(io, options, hub);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error.c_str());
    return 1;
  }
  std::printf("port %u\n", unsigned(bound.value));
  // Output to a pipe is buffered, so without the flush a parent process waiting for the port might
  // not see it until the program ends.
  std::fflush(stdout);

  // Due at once, so the first image is published as soon as io.run starts.
  boost::asio::steady_timer images(io, std::chrono::steady_clock::now());
  images.async_wait([&](boost::system::error_code ec) {
    if (!ec) tick(images, hub);
  });
  boost::asio::steady_timer end(io, std::chrono::milliseconds(long(source.seconds * 1000)));
  // run would not return by itself while the image timer keeps arming itself, so it is stopped
  // explicitly. With --seconds 2.5 this happens after 2500 ms.
  end.async_wait([&](boost::system::error_code) { io.stop(); });
  io.run();
  return 0;
}
