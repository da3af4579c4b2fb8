#pragma once

// The files off the event loop: -o and -d are written by a thread of their
// own, so that a slow disk (an SD card, a network mount) holds up neither
// the receiving nor the viewers. Images wait for it in a short queue; when
// the queue is full, the oldest image waiting is dropped (and counted) and
// the newest takes its place, so the files always get the newest image the
// disk can take. The images waiting are counted in the memory budget.
//
// Everything but the thread's own work runs on the event loop's thread:
// write, forget and counts are called there, and what the thread has to say
// (a write error, an image it is done with) is handed back there through
// post.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "recv/core/hub.h"
#include "recv/core/memory_budget.h"
#include "recv/store/files.h"

namespace camcast::recv {

struct file_counts {
  uint64_t written = 0;     // images stored (in every place they go)
  uint64_t dropped = 0;     // dropped from the full queue, never written
  uint64_t failed = 0;      // a write that failed
  uint64_t queued = 0;      // waiting now
  uint64_t disk_bytes = 0;  // what -d holds, when --max-disk is given
};

class file_writer {
 public:
  // Runs fn on the event loop's thread (asio::post, say).
  using post_fn = std::function<void(std::function<void()>)>;
  static constexpr size_t kDefaultQueue = 4;

  // outputs (opened by filesOpen) belongs to the thread from start() on,
  // until stop() returns; budget may be null.
  file_writer(file_outputs& outputs, memory_budget* budget, post_fn post,
              size_t queue = kDefaultQueue);
  ~file_writer();
  file_writer(const file_writer&) = delete;
  file_writer& operator=(const file_writer&) = delete;

  void start();
  // Writes what is queued, then ends the thread. After it, nothing is posted.
  void stop();

  // An image for the files; never waits for the disk.
  void write(const published_image& image);
  // The camera was forgotten: its files go (see filesForget), after the
  // images of it that are queued.
  void forget(const std::string& camera);

  file_counts counts() const;

 private:
  struct job {
    bool forget = false;
    published_image image;  // to write
    uint64_t pin = 0;       // its place in pins_
    std::string camera;     // to forget
  };

  void run();
  void release(uint64_t pin);

  file_outputs& files_;
  memory_budget* budget_;
  post_fn post_;
  size_t limit_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<job> queue_;
  size_t images_queued_ = 0;
  bool stopping_ = false;
  std::thread thread_;

  std::atomic<uint64_t> written_{0}, failed_{0}, disk_bytes_{0};
  // The event loop's thread only:
  uint64_t dropped_ = 0;
  std::map<uint64_t, pinned_image> pins_;  // the images queued or being written
  uint64_t next_pin_ = 1;
};

}  // namespace camcast::recv
