/*
 * Passes images from the event loop to one writing thread through a queue under lock_. write and
 * forget add jobs, run takes them in order and does the disk work, and posts back what the event
 * loop must do. Each image's pin stays in pins_, touched on the event loop's side only, until the
 * image is dropped or written.
 */
#include "recv/store/file_writer.h"

#include <utility>

namespace camcast::recv {

// A limit of 0 is raised to 1: write would otherwise loop forever on an empty queue, looking for
// an image to drop.
file_writer::file_writer(file_outputs& outputs, memory_budget* budget, post_fn post, size_t queue)
    : files_(outputs), budget_(budget), post_(std::move(post)), limit_(queue < 1 ? 1 : queue) {}

file_writer::~file_writer() { stop(); }

void file_writer::start() {
  if (thread_.joinable()) return;
  // What the thread has to say is said on the event loop's thread.
  files_.report = [this](const std::string& line, bool error) {
    // The console pointer is copied in, so the posted function does not touch files_, which the
    // thread is using.
    post_([console = files_.console, line, error] {
      if (!console) return;
      if (error)
        consoleError(*console, line);
      else
        consoleMessage(*console, line);
    });
  };
  thread_ = std::thread([this] { run(); });
}

void file_writer::stop() {
  {
    std::lock_guard g(lock_);
    // Set under the lock, so the thread cannot check its condition, miss the wake-up and then
    // sleep on.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  files_.report = nullptr;
  pins_.clear();
}

void file_writer::write(const published_image& image) {
  if (!image.jpeg) return;
  const uint64_t pin = next_pin_++;
  pins_.emplace(pin, pinned_image(budget_, image.jpeg));
  std::vector<uint64_t> let_go;
  {
    std::lock_guard g(lock_);
    if (stopping_) {
      pins_.erase(pin);
      return;
    }
    // Full: the oldest image waiting makes room for the newest.
    while (images_queued_ >= limit_) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        // Forget jobs are passed over and do not count towards the limit: with 4 images and a
        // forget queued at a limit of 4, a fifth image pushes out the oldest image and the forget
        // stays.
        if (it->forget) continue;
        let_go.push_back(it->pin);
        queue_.erase(it);
        --images_queued_;
        ++dropped_;
        break;
      }
    }
    job j;
    j.image = image;
    j.pin = pin;
    queue_.push_back(std::move(j));
    ++images_queued_;
  }
  wake_.notify_one();
  for (uint64_t p : let_go) pins_.erase(p);
}

void file_writer::forget(const std::string& camera) {
  {
    std::lock_guard g(lock_);
    if (stopping_) return;
    job j;
    j.forget = true;
    j.camera = camera;
    queue_.push_back(std::move(j));
  }
  wake_.notify_one();
}

file_counts file_writer::counts() const {
  file_counts c;
  c.written = written_;
  c.failed = failed_;
  c.disk_bytes = disk_bytes_;
  c.dropped = dropped_;
  std::lock_guard g(lock_);
  c.queued = images_queued_;
  return c;
}

void file_writer::release(uint64_t pin) {
  post_([this, pin] { pins_.erase(pin); });
}

void file_writer::run() {
  for (;;) {
    job j;
    {
      std::unique_lock g(lock_);
      wake_.wait(g, [this] { return stopping_ || !queue_.empty(); });
      // On stop, what is queued is still written.
      if (queue_.empty()) return;
      // Taken out under the lock, but worked on after it is released, so write never waits for the
      // disk.
      j = std::move(queue_.front());
      queue_.pop_front();
      if (!j.forget) --images_queued_;
    }
    if (j.forget) {
      filesForget(files_, j.camera);
    } else {
      if (filesWrite(files_, j.image))
        ++written_;
      else
        ++failed_;
      // The image itself goes with the job; its place in the budget is
      // given back on the event loop's thread.
      j.image = published_image{};
      release(j.pin);
    }
    disk_bytes_ = files_.disk.bytes();
  }
}

}  // namespace camcast::recv
