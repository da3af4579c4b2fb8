#pragma once

// Running camcast-recv (and other programs) from a test, and talking to it
// over the loopback.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_images.h"
#include "support/wire.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace recv_test {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

using support::fragmentCount;
using support::makeDatagram;
using support::makeImage;
using support::makeRecords;
using support::readBytes;
using support::temp_dir;
inline std::string readText(const std::string& path) { return support::readFile(path); }

// A program (camcast-recv unless told otherwise) running with its stderr in a
// file, stdin and stdout on /dev/null.
struct receiver : support::child_process {
  std::string err_path;
  std::string program = RECV_BINARY;
  support::env_list env;

  // stderr goes to dir/name, or to stderr_fd when that is given.
  void start(const std::vector<std::string>& args, const std::string& dir, int stderr_fd = -1,
             const std::string& name = "stderr") {
    err_path = dir + "/" + name;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    support::spawn_options options;
    options.env = env;
    options.stderr_path = err_path;
    options.stderr_fd = stderr_fd;
    ASSERT_TRUE(child_process::start(argv, options)) << error();
  }
  // SIGTERM, then the exit status (128 + signal when a signal ended it, -1
  // when it did not end in time).
  int stop() {
    signal(SIGTERM);
    if (!wait(5s)) {
      kill();
      return -1;
    }
    return status();
  }
  std::string err() const { return readText(err_path); }
  // The port from "listening on tcp [::]:PORT, ..." (kind "tcp" or "udp").
  int port(const char* kind) {
    const std::regex re(std::string(kind) + " [^ ,]*:([0-9]+)");
    const auto end = clock_type::now() + 5s;
    while (clock_type::now() < end) {
      std::smatch m;
      const std::string text = err();
      if (std::regex_search(text, m, re)) return std::stoi(m[1]);
      if (!running()) break;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
};

inline sockaddr_storage addressOf(const char* ip, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (std::string(ip).find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof *a;
  }
  return ss;
}

// One datagram from a socket of its own, as camcast sends them.
inline void sendDatagram(const char* ip, int port, const std::vector<uint8_t>& d) {
  socklen_t len = 0;
  const sockaddr_storage to = addressOf(ip, port, len);
  const int s = socket(to.ss_family, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), len),
            static_cast<ssize_t>(d.size()));
  close(s);
  std::this_thread::sleep_for(1ms);  // a little of camcast's pacing, so the loopback keeps up
}

inline int connectTo(const char* ip, int port) {
  socklen_t len = 0;
  const sockaddr_storage to = addressOf(ip, port, len);
  const int s = socket(to.ss_family, SOCK_STREAM, 0);
  if (s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&to), len) != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline void sendAll(int s, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = send(s, p, n, MSG_NOSIGNAL);
    ASSERT_GT(k, 0);
    p += k;
    n -= static_cast<size_t>(k);
  }
}

inline std::vector<std::string> savedNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name).size() == 14) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// camcast-recv -d DIR keeps each camera's images in DIR/ID/: the camera
// folders in DIR, sorted.
inline std::vector<std::string> cameraFolders(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Waits (bounded) until the camera folders in dir hold count images, then
// returns them, folder by folder, each folder's in order.
inline std::vector<std::vector<uint8_t>> waitForImages(const std::string& dir, size_t count) {
  auto saved = [&] {
    size_t n = 0;
    for (const auto& f : cameraFolders(dir)) n += savedNames(f).size();
    return n;
  };
  const auto end = clock_type::now() + 10s;
  while (saved() < count && clock_type::now() < end) std::this_thread::sleep_for(10ms);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& f : cameraFolders(dir))
    for (const auto& n : savedNames(f)) out.push_back(readBytes(f + "/" + n));
  return out;
}

inline bool ipv6Loopback() {
  const int s = socket(AF_INET6, SOCK_DGRAM, 0);
  if (s < 0) return false;
  socklen_t len = 0;
  const sockaddr_storage a = addressOf("::1", 0, len);
  const bool ok = bind(s, reinterpret_cast<const sockaddr*>(&a), len) == 0;
  close(s);
  return ok;
}

// A socket holding an ephemeral loopback port; its number.
inline int holdPort(int type, int& fd) {
  fd = socket(AF_INET, type, 0);
  socklen_t len = 0;
  sockaddr_storage a = addressOf("127.0.0.1", 0, len);
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  if (type == SOCK_STREAM) listen(fd, 1);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace recv_test
