// camcast-feeder: sends test images as camcast does, from a source address of
// the caller's choice, so that one machine can play several cameras (127.0.0.2,
// 127.0.0.3, ...) where the test cannot make network namespaces.
//
//   camcast-feeder --from 127.0.0.2 --to 127.0.0.1 --port 5000 [--tcp [--connections N]]
//                  [--width 320] [--height 240] [--fps 10] [--seconds 60] [--jpeg FILE]...
//
// Over UDP every datagram comes from a fresh socket (a new port), as camcast's
// do. Over TCP with --connections N, N connections are opened at once and the
// images go round them, as two camcast processes on one machine would send.
// The images are support::makeTestJpeg's: a colour that changes with every image;
// with --jpeg (repeatable), the files given, taken in turn, byte for byte (a
// camera's own pictures, at their size, without an encode per image).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/test_images.h"

namespace {

// The most image bytes in one datagram or one TCP record, header not counted. An image of 20000
// bytes goes out as 8500, 8500 and 3000.
constexpr size_t kPayload = 8500;

struct feeder_options {
  std::string from = "127.0.0.2";
  std::string to = "127.0.0.1";
  int port = 0;
  bool tcp = false;
  int connections = 1;
  int width = 320;
  int height = 240;
  double fps = 10;
  double seconds = 60;
  std::vector<std::vector<uint8_t>> files;  // --jpeg: sent in turn in place of test images
};

// Ends the whole process, so callers need no error path of their own; open sockets are closed by
// the exit.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "camcast-feeder: %s\n", what.c_str());
  std::exit(1);
}

// IPv4 only. inet_pton gives 1 for success alone, so text that is no address ends the run here.
sockaddr_in addressOf(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) fail("bad IPv4 address '" + ip + "'");
  return a;
}

// Binding before sending or connecting is what sets the source address. Port 0 lets the kernel
// pick a free port, so several sockets can share one address.
int boundSocket(int type, const feeder_options& o) {
  const int s = socket(AF_INET, type, 0);
  if (s < 0) fail(std::string("socket: ") + std::strerror(errno));
  const sockaddr_in from = addressOf(o.from, 0);
  if (bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
    fail("cannot send from " + o.from + ": " + std::strerror(errno));
  return s;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) fail(path + " is no JPEG file");
  return bytes;
}

// Writes the number most significant byte first on any machine: 8500, which is 0x2134, becomes 00
// 00 21 34.
void putIndex(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// send may take only part of the bytes, so it is repeated from where it stopped until none are
// left.
void sendAll(int s, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a connection closed by the receiver into an error with a message, where
    // SIGPIPE would kill the process silently.
    const ssize_t k = send(s, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) fail(std::string("TCP send: ") + std::strerror(errno));
    p += k;
    n -= static_cast<size_t>(k);
  }
}

void sendUdp(const feeder_options& o, const std::vector<uint8_t>& jpeg) {
  const sockaddr_in to = addressOf(o.to, o.port);
  // One buffer serves all parts. Only 4 + n bytes are sent, so what an earlier part left behind a
  // short last one stays out.
  std::vector<uint8_t> d(4 + kPayload);
  for (size_t off = 0, index = 0; off < jpeg.size(); off += kPayload, ++index) {
    const size_t n = std::min(kPayload, jpeg.size() - off);
    putIndex(d.data(), static_cast<uint32_t>(index));
    std::memcpy(d.data() + 4, jpeg.data() + off, n);
    const int s = boundSocket(SOCK_DGRAM, o);
    sendto(s, d.data(), 4 + n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(s);
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // a little of camcast's pacing
  }
}

// A stream keeps no boundaries, so each part is preceded by its index and its length, 4 bytes
// each. The index starts again at 0 with every image.
void sendTcp(int s, const std::vector<uint8_t>& jpeg) {
  uint8_t head[8];
  for (size_t off = 0, index = 0; off < jpeg.size(); off += kPayload, ++index) {
    const size_t n = std::min(kPayload, jpeg.size() - off);
    putIndex(head, static_cast<uint32_t>(index));
    putIndex(head + 4, static_cast<uint32_t>(n));
    sendAll(s, head, sizeof head);
    sendAll(s, jpeg.data() + off, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  feeder_options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tcp") {
      o.tcp = true;
      continue;
    }
    if (i + 1 >= argc) fail("usage: see the top of tests/cameras/feeder.cpp");
    const char* v = argv[++i];
    if (a == "--from")
      o.from = v;
    else if (a == "--to")
      o.to = v;
    else if (a == "--port")
      o.port = std::atoi(v);
    else if (a == "--connections")
      o.connections = std::atoi(v);
    else if (a == "--width")
      o.width = std::atoi(v);
    else if (a == "--height")
      o.height = std::atoi(v);
    else if (a == "--fps")
      o.fps = std::atof(v);
    else if (a == "--seconds")
      o.seconds = std::atof(v);
    else if (a == "--jpeg")
      o.files.push_back(readFile(v));
    else
      fail("unknown option " + a);
  }
  if (o.port <= 0 || o.port > 65535 || o.width < 16 || o.height < 16 || o.fps <= 0 || o.fps > 100 ||
      o.seconds <= 0 || o.seconds > 3600 || o.connections < 1 || o.connections > 8)
    fail("bad option value");

  std::vector<int> connections;
  if (o.tcp) {
    const sockaddr_in to = addressOf(o.to, o.port);
    for (int k = 0; k < o.connections; ++k) {
      const int s = boundSocket(SOCK_STREAM, o);
      if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        fail(std::string("TCP cannot connect: ") + std::strerror(errno));
      connections.push_back(s);
    }
  }
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / o.fps));
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(o.seconds));
  auto next = std::chrono::steady_clock::now();
  for (unsigned n = 0; std::chrono::steady_clock::now() < end; ++n) {
    const auto jpeg =
        o.files.empty() ? support::makeTestJpeg(o.width, o.height, n) : o.files[n % o.files.size()];
    if (o.tcp)
      sendTcp(connections[n % connections.size()], jpeg);
    else
      sendUdp(o, jpeg);
    next += period;
    std::this_thread::sleep_until(next);
  }
  for (int s : connections) close(s);
  return 0;
}
