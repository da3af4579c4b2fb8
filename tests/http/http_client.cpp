#include "http_client.h"

#include "support/files.h"
#include "support/test_images.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>

test_connection::~test_connection() { close(); }

// Resetting fd makes a second call harmless, such as close() followed by the destructor. data and
// eof are left alone, so bytes already received can still be taken.
void test_connection::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool test_connection::open(uint16_t port, int receive_buffer) {
  close();
  data.clear();
  eof = false;
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool test_connection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that hung up into an error return; without it SIGPIPE would end
    // the test process. send may accept only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

bool test_connection::read_some(std::chrono::steady_clock::time_point deadline) {
  if (eof || fd < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, int(left.count()));
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    eof = true;  // a reset counts as the end too
    return false;
  }
  data.append(buf, size_t(n));
  return true;
}

bool test_connection::read_until(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (data.find(needle) == std::string::npos) {
    if (!read_some(deadline)) return false;
  }
  return true;
}

bool test_connection::read_at_least(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (data.size() < n) {
    if (!read_some(deadline)) return false;
  }
  return true;
}

bool test_connection::read_to_eof(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof) {
    // read_some also returns false at end of stream, so eof has to be looked at to tell a close
    // from a timeout.
    if (!read_some(deadline) && !eof) return false;
  }
  return true;
}

std::string test_connection::take(size_t n) {
  std::string out = data.substr(0, n);
  data.erase(0, n);
  return out;
}

bool parse_reply_head(const std::string& head, http_reply& reply) {
  reply = {};
  if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return false;
  reply.status = std::atoi(head.c_str() + 9);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    const std::string line = head.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      reply.headers[name] = line.substr(v);
    }
    pos = end;
  }
  return reply.status > 0;
}

bool http_request(uint16_t port, const std::string& request, http_reply& reply,
                  std::chrono::milliseconds timeout) {
  test_connection c;
  if (!c.open(port) || !c.send_all(request)) return false;
  if (!c.read_until("\r\n\r\n", timeout)) return false;
  const size_t head_end = c.data.find("\r\n\r\n") + 4;
  if (!parse_reply_head(c.take(head_end), reply)) return false;
  size_t length = 0;
  if (request.rfind("HEAD ", 0) != 0 && reply.headers.count("content-length")) {
    length = std::stoul(reply.headers["content-length"]);
  }
  if (!c.read_at_least(length, timeout)) return false;
  reply.body = c.take(length);
  return true;
}

std::string get_request(const std::string& target, const std::string& extra_headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers +
         "\r\n";
}

test_server::test_server(camcast::recv::http_options options)
    : work(boost::asio::make_work_guard(io)) {
  options.address = "127.0.0.1";
  options.port = 0;
  const camcast::recv::result<uint16_t> bound = camcast::recv::httpStart(io, options, hub);
  if (!bound) throw std::runtime_error(bound.error);
  port = bound.value;
  thread = std::thread([this] { io.run(); });
}

test_server::~test_server() {
  // stop() makes run() return even with viewers still connected; only then can the join finish.
  work.reset();
  io.stop();
  thread.join();
}

void test_server::on_io(const std::function<void()>& fn) {
  // The handler shares ownership of the promise, so it can still set it if it runs after the wait
  // below has given up. Calling on_io from the server's own thread would block that thread until
  // the timeout.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::post(io, [fn, done] {
    fn();
    done->set_value();
  });
  if (finished.wait_for(10s) != std::future_status::ready) {
    throw std::runtime_error("the server thread did not run a task within 10 s");
  }
}

void test_server::publish(std::vector<uint8_t> jpeg, int width, int height,
                          const std::string& address) {
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(jpeg));
  camcast::recv::ip_address from{};
  from[10] = from[11] = 0xFF;  // IPv4-mapped
  if (inet_pton(AF_INET, address.c_str(), from.data() + 12) != 1)
    throw std::runtime_error("test_server::publish: bad IPv4 address " + address);
  on_io([this, shared, width, height, from] {
    camcast::recv::published_image image;
    image.jpeg = shared;
    image.address = from;
    image.sender = "test";
    image.when = std::chrono::system_clock::now();
    image.width = width;
    image.height = height;
    hub.publish(std::move(image));
  });
}

image_source::image_source(test_server& s, int w, int h, std::chrono::microseconds p, unsigned l)
    : server(s), width(w), height(h), period(p), limit(l), timer(s.io) {
  server.on_io([this] {
    timer.expires_after(0ms);
    tick();
  });
}

image_source::~image_source() {
  server.on_io([this] {
    *running = false;
    timer.cancel();
  });
}

void image_source::tick() {
  if (n >= limit) return;
  auto jpeg =
      std::make_shared<const std::vector<uint8_t>>(support::makeTestJpeg(width, height, n++));
  sent.emplace_back(jpeg->begin(), jpeg->end());
  camcast::recv::published_image image;
  image.jpeg = jpeg;
  image.width = width;
  image.height = height;
  image.when = std::chrono::system_clock::now();
  server.hub.publish(std::move(image));
  timer.expires_at(timer.expiry() + period);
  timer.async_wait([this, running = running](boost::system::error_code ec) {
    if (!ec && *running) tick();
  });
}

std::vector<std::string> image_source::published() {
  std::vector<std::string> copy;
  server.on_io([&] { copy = sent; });
  return copy;
}

temp_file::temp_file(const std::string& content, const std::string& name)
    : path(folder.file(name)) {
  if (!support::writeFile(path, content)) throw std::runtime_error("cannot write " + path);
}
