#pragma once

// A plain blocking HTTP client for the tests, with a deadline on every wait,
// and the server run on a thread of its own.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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

// A file with the given content in a fresh temporary folder.
struct temp_file {
  support::temp_dir folder{"camcast-http"};
  const std::string dir = folder.path;
  const std::string path;
  explicit temp_file(const std::string& content, const std::string& name = "credentials");
};
