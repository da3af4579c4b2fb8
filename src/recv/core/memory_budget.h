#pragma once

// One budget for the memory that peers make the receiver hold: the images
// that viewers are being sent or are waiting for, and the reassembly buffers
// of the senders. A viewer that stops reading pins the image it was being
// sent, so without a bound, stalled viewers each opened after a new large
// image would pin one large image each.
//
// When the budget is reached, the stalled viewers (a write that has not
// finished for a while) that hold the most go first. Live viewers and
// senders are never dropped for it: a sender's image that would not fit is
// dropped instead, by the reassembly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace camcast::recv {

class memory_budget {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  static constexpr uint64_t kDefaultLimit = 256ull << 20;

  explicit memory_budget(uint64_t limit = kDefaultLimit) : limit_(limit) {}

  uint64_t limit() const { return limit_; }
  void setLimit(uint64_t limit) { limit_ = limit; }

  // Reassembly buffers, by their capacity: a buffer that grew from before
  // to after bytes (or shrank).
  void reassemblyResized(uint64_t before, uint64_t after) {
    reassembly_ = reassembly_ - before + after;
  }
  uint64_t reassembly() const { return reassembly_; }

  // Images held for viewers, each counted once however many viewers hold it.
  void pin(const void* image, uint64_t bytes);
  void unpin(const void* image);
  uint64_t pinned() const { return pinned_; }

  uint64_t used() const { return reassembly_ + pinned_; }
  bool over() const { return used() > limit_; }
  // Whether more bytes still fit.
  bool fits(uint64_t more) const { return more <= limit_ && used() <= limit_ - more; }

  // Viewers: a number each, and whether a write to it is under way.
  uint64_t viewerAdd();
  void viewerRemove(uint64_t id);
  // A write to the viewer is under way and made progress at now; the viewer
  // holds bytes in all.
  void viewerWriting(uint64_t id, uint64_t bytes, time_point now);
  // The write finished; the viewer still holds bytes (an image waiting).
  void viewerWritten(uint64_t id, uint64_t bytes);
  // Among the viewers whose write has made no progress since before
  // now - stall, the one that holds the most; none when every viewer keeps
  // up. The HTTP connections are capped, so this looks at a bounded number
  // of viewers.
  std::optional<uint64_t> stalledViewer(time_point now,
                                        std::chrono::steady_clock::duration stall) const;
  size_t viewers() const { return viewers_.size(); }

  // How a viewer is dropped (closed, its images let go). Every HTTP server
  // on this budget adds one, which drops the viewer when it is one of its
  // own: viewer numbers are the budget's, so they never clash.
  void addViewerDropper(std::function<void(uint64_t id)> drop) {
    droppers_.push_back(std::move(drop));
  }
  // A write without progress for this long makes a viewer stalled.
  std::chrono::steady_clock::duration stall = std::chrono::seconds(1);
  uint64_t viewers_dropped = 0;

  // Drops stalled viewers, those holding the most first, until more bytes
  // fit; false when they still do not (every viewer left keeps up).
  bool makeRoom(uint64_t more, time_point now);

 private:
  struct held_image {
    uint64_t bytes = 0;
    uint64_t holders = 0;
  };
  struct viewer_entry {
    uint64_t bytes = 0;
    bool writing = false;
    time_point since{};
  };

  uint64_t limit_;
  uint64_t reassembly_ = 0;
  uint64_t pinned_ = 0;
  std::unordered_map<const void*, held_image> images_;
  std::unordered_map<uint64_t, viewer_entry> viewers_;
  uint64_t next_viewer_ = 1;
  std::vector<std::function<void(uint64_t id)>> droppers_;
};

// An image held for a viewer: counted in the budget for as long as this
// lives (RAII: every path that lets go of it gives it back).
class pinned_image {
 public:
  using jpeg_ptr = std::shared_ptr<const std::vector<uint8_t>>;

  pinned_image() = default;
  pinned_image(memory_budget* budget, jpeg_ptr jpeg) : budget_(budget), jpeg_(std::move(jpeg)) {
    if (budget_ && jpeg_) budget_->pin(jpeg_.get(), jpeg_->size());
  }
  pinned_image(const pinned_image&) = delete;
  pinned_image& operator=(const pinned_image&) = delete;
  pinned_image(pinned_image&& o) noexcept : budget_(o.budget_), jpeg_(std::move(o.jpeg_)) {
    o.jpeg_.reset();
  }
  pinned_image& operator=(pinned_image&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = o.budget_;
      jpeg_ = std::move(o.jpeg_);
      o.jpeg_.reset();
    }
    return *this;
  }
  ~pinned_image() { reset(); }

  void reset() {
    if (budget_ && jpeg_) budget_->unpin(jpeg_.get());
    jpeg_.reset();
  }
  const jpeg_ptr& get() const { return jpeg_; }
  explicit operator bool() const { return static_cast<bool>(jpeg_); }
  uint64_t size() const { return jpeg_ ? jpeg_->size() : 0; }

 private:
  memory_budget* budget_ = nullptr;
  jpeg_ptr jpeg_;
};

}  // namespace camcast::recv
