#pragma once

// Reading camcast-recv's MJPEG streams (/stream.mjpg and each camera's): the
// HTTP response head, then multipart/x-mixed-replace parts, each a JPEG image
// between two boundary lines.
//
// mjpeg_reader takes the bytes as they come and hands out each part once the
// boundary behind it has come too: the image is then known to be whole. It
// keeps a part's bytes up to a bound only, so that a test can watch a stream
// of huge images without holding them. mjpeg_viewer is such a reader on its
// own connection and thread; mjpegImages reads the first images of a stream
// and returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

using namespace std::chrono_literals;

struct mjpeg_part {
  std::map<std::string, std::string> headers;  // the part's own, names in lower case
  size_t size = 0;                             // the body's length
  std::string body;  // the body, when it is no longer than the reader keeps, else empty
  bool kept = true;  // body holds all of it
  std::chrono::steady_clock::time_point when;  // the bytes that completed it came
};

class mjpeg_reader {
 public:
  // Parts longer than keep_max bytes are handed out with their size only.
  explicit mjpeg_reader(size_t keep_max = std::numeric_limits<size_t>::max())
      : keep_max_(keep_max) {}

  // The next bytes of the response, the head first; when says when they came.
  // Appends the parts they complete to done. False once the stream is not a
  // 200 multipart answer or its framing is broken (error() says how); the
  // bytes after that are not read.
  bool feed(std::string_view bytes, std::vector<mjpeg_part>& done,
            std::chrono::steady_clock::time_point when = std::chrono::steady_clock::now());

  bool headRead() const { return state_ != state::head; }
  int status() const { return status_; }
  // The response's headers, names in lower case.
  const std::map<std::string, std::string>& headers() const { return headers_; }
  const std::string& boundary() const { return boundary_; }
  // The closing boundary came: no part follows.
  bool closed() const { return state_ == state::closed; }
  const std::string& error() const { return error_; }

 private:
  enum class state { head, preamble, after_boundary, part_head, body, closed, failed };
  bool fail(const std::string& why);
  bool step(std::vector<mjpeg_part>& done, std::chrono::steady_clock::time_point when);

  size_t keep_max_;
  state state_ = state::head;
  std::string buffer_;  // bytes not yet taken
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  std::string boundary_;
  std::string delimiter_;  // CRLF "--" boundary: where a body ends
  mjpeg_part part_;
  std::string error_;
};

// One GET of path on 127.0.0.1:port, its stream read on a thread of its own
// until stop(), the peer closes or limit passes.
class mjpeg_viewer {
 public:
  struct options {
    size_t keep_max = std::numeric_limits<size_t>::max();  // as mjpeg_reader's
    bool store = true;  // keep the parts for parts() and waitParts()
    // Called on the viewer's thread for every part, stored or not.
    std::function<void(const mjpeg_part&)> on_part;
    std::chrono::milliseconds limit = 10min;
  };

  mjpeg_viewer() = default;
  ~mjpeg_viewer();
  mjpeg_viewer(const mjpeg_viewer&) = delete;
  mjpeg_viewer& operator=(const mjpeg_viewer&) = delete;

  // Connects and sends the request; false, with why, when that fails.
  bool start(int port, const std::string& path, std::string& why, options o);
  bool start(int port, const std::string& path, std::string& why) {
    return start(port, path, why, options{});
  }
  // Ends the reading (within 50 ms) and closes the connection.
  void stop();

  // Waits until count parts are stored, at most limit; true when they are.
  bool waitParts(size_t count, std::chrono::milliseconds limit);
  // The parts stored so far; take empties the store.
  std::vector<mjpeg_part> parts();
  std::vector<mjpeg_part> takeParts();
  // Why the reading ended early: the reader's error, or "" while all is well.
  std::string error();

 private:
  void run();

  int fd_ = -1;
  options options_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<mjpeg_part> parts_;
  std::string error_;
};

// The bodies of the first count parts of the stream at path, each within
// limit of the one before; fewer when the stream ends or stalls.
std::vector<std::string> mjpegImages(int port, const std::string& path, size_t count,
                                     std::chrono::milliseconds limit = 10s);

}  // namespace support
