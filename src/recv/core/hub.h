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

#include "recv/core/cameras.h"

// Not a namespace "recv" of its own at global scope: that name is taken by
// recv(2) from <sys/socket.h>, and no file that uses sockets could include it.
namespace camcast::recv {

// One complete JPEG image, reassembled from one sender's fragments.
struct published_image {
  std::shared_ptr<const std::vector<uint8_t>> jpeg;  // SOI ... EOI
  std::string sender;                                // e.g. "udp 127.0.0.1", "tcp [::1]:40000"
  ip_address address{};                              // the sender's, which makes the camera
  uint16_t port = 0;  // the port it came to, when there are several (with the address)
  bool tcp = false;
  uint64_t sequence = 0;  // 1, 2, ... across all senders
  std::chrono::system_clock::time_point when{};
  int width = 0;  // from the frame header, 0 when unknown
  int height = 0;
  // Set by publish:
  std::string camera;    // its camera's id
  bool primary = false;  // of the first camera (see cameraPrimary)
};

class image_hub {
 public:
  using listener = std::function<void(const published_image&)>;

  // Called by the receiving side for every complete image. An image whose
  // address finds no place among the cameras goes nowhere (it is counted).
  void publish(published_image image) {
    const auto now = std::chrono::steady_clock::now();
    camera* c = cameraFor(cameras, image.address, now, image.port);
    if (!c) return;
    image.sequence = ++sequence_;
    image.camera = c->id;
    cameraImage(cameras, *c, image.jpeg, image.sequence, image.when, image.width, image.height,
                image.tcp ? "tcp" : "udp", now);
    image.primary = cameraPrimary(cameras) == c;
    // Copy the ids first: a listener may unsubscribe itself.
    std::vector<int> ids;
    for (const auto& [id, fn] : listeners_) ids.push_back(id);
    for (int id : ids) {
      auto it = listeners_.find(id);
      if (it != listeners_.end()) it->second(image);
    }
  }

  // The newest image of the camera with this id, or of the first camera when
  // id is empty; its jpeg is null when there is none.
  published_image latest(std::string_view id = {}) {
    published_image p;
    camera* c = id.empty() ? cameraPrimary(cameras) : cameraById(cameras, id);
    if (!c || !c->jpeg) return p;
    p.jpeg = c->jpeg.get();
    p.address = c->address;
    p.port = c->port;
    p.tcp = c->transport == "tcp";
    p.sequence = c->sequence;
    p.when = c->when;
    p.width = c->width;
    p.height = c->height;
    p.camera = c->id;
    p.primary = cameraPrimary(cameras) == c;
    return p;
  }

  // The cameras, each with its newest image. camerasInit sets them up.
  camera_registry cameras;

  int subscribe(listener fn) {
    const int id = next_id_++;
    listeners_.emplace(id, std::move(fn));
    return id;
  }
  void unsubscribe(int id) { listeners_.erase(id); }

 private:
  uint64_t sequence_ = 0;
  int next_id_ = 1;
  std::map<int, listener> listeners_;
};

}  // namespace camcast::recv
