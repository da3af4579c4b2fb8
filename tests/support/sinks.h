#pragma once

// Receivers on the loopback interface that take whatever a sender under test
// sends, in a thread of their own, until the line has been quiet for a while.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace support {

using namespace std::chrono_literals;

// Every loop below is bounded by this, whatever the sender does.
constexpr auto kMaxWait = 10s;
// How long the line must stay silent before a receiver counts as finished.
constexpr auto kQuiet = 60ms;

inline uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// What a sink did with one read: kept its bytes, skipped it, or found the
// line ended.
enum class read_step { kept, skipped, ended };

// Hands what fd delivers, chunk bytes at most per read, to take until stop
// is set and the line has been quiet for kQuiet, until take says the line
// ended, or for kMaxWait at most. An interrupted read is repeated.
template <class Take>
void readUntilQuiet(int fd, size_t chunk, const std::atomic<bool>& stop, Take take) {
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  std::vector<uint8_t> buffer(chunk);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start > kMaxWait) return;
    if (stop && now - last > kQuiet) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    const read_step step = take(buffer.data(), n);
    if (step == read_step::ended) return;
    if (step == read_step::kept) last = std::chrono::steady_clock::now();
  }
}

// Collects datagrams in a thread into a large receive buffer, so that none
// is dropped on loopback.
class udp_sink {
 public:
  explicit udp_sink(in_addr_t bind_address = htonl(INADDR_LOOPBACK)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = bind_address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    port = localPort(fd_);
    reader_ = std::thread([this] { run(); });
  }
  ~udp_sink() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    close(fd_);
  }
  // Waits until the line has been quiet for a while, then hands over what came.
  std::vector<std::vector<uint8_t>> finish() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    return datagrams_;
  }

  uint16_t port = 0;

 private:
  void run() {
    readUntilQuiet(fd_, 65536, stop_, [this](const uint8_t* data, ssize_t n) {
      if (n < 0) return read_step::skipped;
      std::lock_guard lock(mutex_);
      datagrams_.emplace_back(data, data + n);
      return read_step::kept;
    });
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> datagrams_;
  std::thread reader_;
};

// A listening TCP receiver on 127.0.0.1 with an ephemeral port.
struct tcp_listener {
  int fd = -1;
  uint16_t port = 0;
  explicit tcp_listener(int rcvbuf = 0) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // Set before listen so that the accepted connection inherits it.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0)
      std::abort();
    port = localPort(fd);
  }
  ~tcp_listener() { close(fd); }
  tcp_listener(const tcp_listener&) = delete;
  tcp_listener& operator=(const tcp_listener&) = delete;
  // The next connection; -1 on failure.
  int acceptOne() const { return accept(fd, nullptr, nullptr); }
};

// Reads a TCP stream in a thread until it has been quiet for a while.
// chunk and delay make it a slow reader.
class tcp_sink {
 public:
  explicit tcp_sink(int fd, size_t chunk = 65536, std::chrono::microseconds delay = 0us)
      : fd_(fd), chunk_(chunk), delay_(delay) {
    reader_ = std::thread([this] { run(); });
  }
  ~tcp_sink() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    close(fd_);
  }
  std::vector<uint8_t> finish() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    return stream_;
  }

 private:
  void run() {
    // A test may interrupt the sender with signals; they are not for this thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    readUntilQuiet(fd_, chunk_, stop_, [this](const uint8_t* data, ssize_t n) {
      if (n <= 0) return read_step::ended;
      stream_.insert(stream_.end(), data, data + n);
      if (delay_ > 0us) std::this_thread::sleep_for(delay_);
      return read_step::kept;
    });
  }

  int fd_;
  size_t chunk_;
  std::chrono::microseconds delay_;
  std::atomic<bool> stop_{false};
  std::vector<uint8_t> stream_;
  std::thread reader_;
};

}  // namespace support
