#pragma once

// Running camcast-recv (and other programs) from a test, and talking to it
// over the loopback.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace recv_test {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
  const std::string s = readText(path);
  return {s.begin(), s.end()};
}

struct temp_dir {
  std::string path;
  temp_dir() {
    std::string t = (std::filesystem::temp_directory_path() / "recv-proc-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// A program (camcast-recv unless told otherwise) running with its stderr in a file.
struct receiver {
  pid_t pid = -1;
  std::string err_path;
  int status = 0;
  bool ended = false;

  std::string program = RECV_BINARY;
  std::vector<std::pair<std::string, std::string>> env;

  // Everything is prepared before the fork: the child only redirects and
  // execs, which is safe even while the test runs other threads.
  void start(const std::vector<std::string>& args, const std::string& dir, int stderr_fd = -1,
             const std::string& name = "stderr") {
    err_path = dir + "/" + name;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& kv : env) replaced = replaced || entry.rfind(kv.first + "=", 0) == 0;
      if (!replaced) envs.push_back(entry);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int fd = stderr_fd >= 0 ? stderr_fd : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid = fork();
    if (pid == 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(fd, 2);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (stderr_fd < 0) close(fd);
    close(null);
  }
  bool wait(std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (!ended && clock_type::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) ended = true;
      else std::this_thread::sleep_for(5ms);
    }
    return ended;
  }
  // SIGTERM, then the exit status (-1 when it did not end in time).
  int stop() {
    if (!ended) kill(pid, SIGTERM);
    if (!wait(5s)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ended = true;
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~receiver() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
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
      if (wait(0ms)) break;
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

// Waits (bounded) until dir holds count images, then returns them in order.
inline std::vector<std::vector<uint8_t>> waitForImages(const std::string& dir, size_t count) {
  const auto end = clock_type::now() + 10s;
  while (savedNames(dir).size() < count && clock_type::now() < end) std::this_thread::sleep_for(10ms);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& n : savedNames(dir)) out.push_back(readBytes(dir + "/" + n));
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
