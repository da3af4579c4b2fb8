#pragma once

// Where the receiving side hands over finished images and where the outputs
// (HTTP, files) pick them up. Everything runs on the one io_context thread,
// so nothing here is locked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Not a namespace "recv" of its own at global scope: that name is taken by
// recv(2) from <sys/socket.h>, and no file that uses sockets could include it.
namespace camcast::recv {

// One complete JPEG image, reassembled from one sender's fragments.
struct published_image {
  std::shared_ptr<const std::vector<uint8_t>> jpeg;  // SOI ... EOI
  std::string sender;                                // e.g. "udp 127.0.0.1", "tcp [::1]:40000"
  uint64_t sequence = 0;                             // 1, 2, ... across all senders
  std::chrono::system_clock::time_point when{};
  int width = 0;   // from the frame header, 0 when unknown
  int height = 0;
};

class image_hub {
 public:
  using listener = std::function<void(const published_image&)>;

  // Called by the receiving side for every complete image.
  void publish(published_image image) {
    image.sequence = ++sequence_;
    latest_ = std::move(image);
    // Copy the ids first: a listener may unsubscribe itself.
    std::vector<int> ids;
    for (const auto& [id, fn] : listeners_) ids.push_back(id);
    for (int id : ids) {
      auto it = listeners_.find(id);
      if (it != listeners_.end()) it->second(latest_);
    }
  }

  // The newest image; its jpeg is null before the first one.
  const published_image& latest() const { return latest_; }

  int subscribe(listener fn) {
    const int id = next_id_++;
    listeners_.emplace(id, std::move(fn));
    return id;
  }
  void unsubscribe(int id) { listeners_.erase(id); }

 private:
  published_image latest_;
  uint64_t sequence_ = 0;
  int next_id_ = 1;
  std::map<int, listener> listeners_;
};

}  // namespace camcast::recv
