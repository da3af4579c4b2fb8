#pragma once

// A plain blocking HTTP client for the tests, with a deadline on every wait,
// and the server run on a thread of its own.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recv/http/http.h"
#include "recv/core/hub.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

struct test_connection {
  int fd = -1;
  std::string data;  // received and not yet taken
  bool eof = false;

  test_connection() = default;
  test_connection(const test_connection&) = delete;
  test_connection& operator=(const test_connection&) = delete;
  ~test_connection();

  // receive_buffer > 0 shrinks the socket's receive buffer before connecting.
  bool open(uint16_t port, int receive_buffer = 0);
  bool send_all(std::string_view bytes);
  // Reads until data holds needle (true), the deadline passes or the peer closes.
  bool read_until(std::string_view needle, std::chrono::milliseconds timeout);
  bool read_at_least(size_t n, std::chrono::milliseconds timeout);
  // Waits for the peer to close; true if it did.
  bool read_to_eof(std::chrono::milliseconds timeout);
  // Removes and returns the first n bytes of data.
  std::string take(size_t n);
  void close();

 private:
  // One poll and read; false on timeout or end of stream.
  bool read_some(std::chrono::steady_clock::time_point deadline);
};

struct http_reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Returns false when no status line came.
bool parse_reply_head(const std::string& head, http_reply& reply);

// One request on a fresh connection; the reply's body is read by its
// Content-Length (none for HEAD, none when it has no Content-Length).
bool http_request(uint16_t port, const std::string& request, http_reply& reply,
                  std::chrono::milliseconds timeout = 5s);
std::string get_request(const std::string& target, const std::string& extra_headers = "");

// An io_context with httpStart on 127.0.0.1 and an ephemeral port, run on
// its own thread; the hub is touched only on that thread (on_io).
struct test_server {
  camcast::recv::image_hub hub;  // outlives io and the handlers it still holds
  boost::asio::io_context io;
  uint16_t port = 0;

  explicit test_server(camcast::recv::http_options options = {});
  ~test_server();

  // Runs fn on the server's thread and waits for it; throws if that takes 10 s.
  void on_io(const std::function<void()>& fn);
  // An image as the reassembly hands it over, from the camera at address
  // (an IPv4 address).
  void publish(std::vector<uint8_t> jpeg, int width = 0, int height = 0,
               const std::string& address = "127.0.0.1");

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
};

// Publishes image n (support::makeTestJpeg(width, height, n)) on the server's
// thread every period, the first at once, as a camera would, and keeps each
// one it sent; stops after limit images (the tests are bounded in time).
struct image_source {
  image_source(test_server& server, int width, int height, std::chrono::microseconds period,
               unsigned limit);
  ~image_source();
  image_source(const image_source&) = delete;
  image_source& operator=(const image_source&) = delete;

  // The images published so far, oldest first (copied on the server's thread).
  std::vector<std::string> published();

 private:
  void tick();

  test_server& server;
  const int width;
  const int height;
  const std::chrono::microseconds period;
  const unsigned limit;
  boost::asio::steady_timer timer;
  // Cleared on the server's thread when the source goes. A wait that has
  // already ended when the source cancels its timer still runs its handler
  // (with no error) afterwards, so the handler asks this first, and holds it.
  std::shared_ptr<bool> running = std::make_shared<bool>(true);
  std::vector<std::string> sent;  // touched on the server's thread only
  unsigned n = 0;
};

// A file with the given content in a fresh temporary folder.
struct temp_file {
  support::temp_dir folder{"camcast-http"};
  const std::string dir = folder.path;
  const std::string path;
  explicit temp_file(const std::string& content, const std::string& name = "credentials");
};
