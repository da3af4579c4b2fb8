#pragma once

// The stage for the hostile-load cases and their benchmark: the real
// camcast-recv on 127.0.0.1 (ephemeral ports), a real camcast on vcam
// streaming to it over TCP, and a legitimate viewer reading /stream.mjpg in a
// thread of its own. An attack runs beside them; the rig measures what the
// viewer and the camera go through, and what the receiver holds.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/mjpeg.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace hostile {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct rig_options {
  std::vector<std::string> receiver_args{};  // besides the ports, the address and -o
  size_t nofile = 0;                         // RLIMIT_NOFILE of the receiver; 0: as inherited
  bool camera = true;                        // a camcast on vcam over TCP
  bool camera_udp = false;                   // over UDP instead
  bool viewer = true;
  // -o of the receiver; empty: latest.jpg in the rig's folder.
  std::string output{};
  // Set in the receiver's environment (LD_PRELOAD of a shim, say).
  std::vector<std::pair<std::string, std::string>> receiver_env{};
};

// What the legitimate viewer saw, and the receiver held, over one span of time.
struct window {
  double seconds = 0;
  size_t frames = 0;  // the camera's images (small ones; an attack's large ones are not counted)
  double fps = 0;
  double max_gap = 0;    // seconds, the edges of the span included
  uint64_t rss_max = 0;  // bytes
};

class rig {
 public:
  explicit rig(rig_options options);
  ~rig();
  rig(const rig&) = delete;
  rig& operator=(const rig&) = delete;

  // Starts everything and waits (bounded) until the viewer receives the
  // camera's images; false with the reason.
  bool start(std::string& why);

  // Runs attack in a thread of its own (it must be bounded) and measures
  // from its start until it returns and then hold more, 6 s at least.
  window measure(const std::function<void()>& attack, clock_type::duration hold = 0s);
  // The same without an attack, for the span given.
  window measureQuiet(clock_type::duration span);

  // The receiver's descriptors and resident memory, from /proc.
  size_t descriptors() const;
  uint64_t rss() const;
  // Waits (bounded) until the receiver's descriptors are down to count.
  bool descriptorsBackTo(size_t count, clock_type::duration limit) const;

  // camcast is still running and its connection was not closed by the receiver.
  bool cameraConnected() const;
  // Ends camcast (a no-op when it is not running), and starts it again, as
  // its unit does after an exit; false when it cannot be started.
  void stopCamera();
  bool restartCamera(std::string& why);
  bool receiverRunning() const;

  std::string receiverErr() const;
  std::string cameraErr() const;
  // One HTTP GET with a deadline; the body, or "" on failure (status in status).
  std::string httpGet(const std::string& path, clock_type::duration limit, int& status) const;

  const std::string& dir() const { return dir_.path; }
  int ingestPort() const { return ingest_port_; }
  int httpPort() const { return http_port_; }

 private:
  bool startViewer(std::string& why);
  bool startOwnCamera();
  window summarise(clock_type::time_point from, clock_type::time_point to, uint64_t rss_max);

  rig_options options_;
  support::temp_dir dir_{"hostile"};
  // Mutable: asking whether a child still runs reaps it when it has ended.
  mutable support::child_process receiver_;
  mutable support::child_process camera_;
  int ingest_port_ = -1;
  int http_port_ = -1;
  mutable std::mutex lock_;
  std::vector<clock_type::time_point> frames_;  // when each camera image reached the viewer
  // Last: its thread, which fills frames_, ends before they go.
  support::mjpeg_viewer viewer_;
};

// Loopback peers for the attacks.

// A TCP connection to 127.0.0.1:port, or -1.
int connectTcp(int port);
// The same from source address 127.a.b.c (any port).
int connectTcpFrom(uint32_t source, int port);
// Whether the peer has closed fd (which nothing was ever sent to).
bool closedByPeer(int fd);
// One datagram from source address 127.a.b.c (any port) to 127.0.0.1:port.
bool sendDatagramFrom(uint32_t source, int port, const std::vector<uint8_t>& datagram);
// Opens /stream.mjpg (from source address 127.a.b.c) and never reads: the
// descriptor, or -1.
int stalledViewer(int http_port, uint32_t source = 0x7f000001);
// The source address of the k-th of many HTTP clients: eight to an address
// (127.20.b.c), below the receiver's cap on connections from one address, so
// that the cap on them all is what they meet.
uint32_t crowdSource(size_t k);
// All of bytes, blocking; false when the peer went away.
bool sendAllBytes(int fd, const uint8_t* data, size_t size);

// camcast's TCP records for one image.
std::vector<uint8_t> recordsOf(const std::vector<uint8_t>& image);
// An image shaped like a JPEG file (SOI, a frame header, filler, EOI).
std::vector<uint8_t> jpegShaped(size_t size, uint32_t seed);

// camcast on vcam (VCAM_PATH in dir) sending over TCP to 127.0.0.1:port,
// its stderr in dir/camcast.err; extra arguments after the others.
bool startCamera(support::child_process& camera, const std::string& dir, int port,
                 const std::string& fps, const std::vector<std::string>& extra = {});

}  // namespace hostile
