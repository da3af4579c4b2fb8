/*
 * Keeps the byte count of pinned images and a record of what each viewer holds. Writes in progress
 * refresh a viewer's time stamp, and makeRoom uses those stamps to pick whom to drop until a
 * request fits.
 */
#include "recv/core/memory_budget.h"

namespace camcast::recv {

void memory_budget::pin(const void* image, uint64_t bytes) {
  held_image& h = images_[image];
  // Only the first holder adds the size: two viewers of one 3 MB image count 3 MB, given back when
  // the second lets go.
  if (h.holders++ == 0) {
    h.bytes = bytes;
    pinned_ += bytes;
  }
}

void memory_budget::unpin(const void* image) {
  auto it = images_.find(image);
  if (it == images_.end()) return;
  if (--it->second.holders == 0) {
    pinned_ -= it->second.bytes;
    images_.erase(it);
  }
}

uint64_t memory_budget::viewerAdd() {
  const uint64_t id = next_viewer_++;
  viewers_.emplace(id, viewer_entry{});
  return id;
}

void memory_budget::viewerRemove(uint64_t id) { viewers_.erase(id); }

void memory_budget::viewerWriting(uint64_t id, uint64_t bytes, time_point now) {
  auto it = viewers_.find(id);
  if (it == viewers_.end()) return;
  it->second = {bytes, true, now};
}

void memory_budget::viewerWritten(uint64_t id, uint64_t bytes) {
  auto it = viewers_.find(id);
  if (it == viewers_.end()) return;
  it->second = {bytes, false, {}};
}

std::optional<uint64_t> memory_budget::stalledViewer(
    time_point now, std::chrono::steady_clock::duration stall) const {
  std::optional<uint64_t> best;
  uint64_t most = 0;
  for (const auto& [id, v] : viewers_) {
    if (!v.writing || now - v.since < stall) continue;  // since: the last progress
    // Equal holdings go to the lowest id, so the choice does not depend on the map's order.
    if (!best || v.bytes > most || (v.bytes == most && id < *best)) {
      best = id;
      most = v.bytes;
    }
  }
  return best;
}

bool memory_budget::makeRoom(uint64_t more, time_point now) {
  // Dropping a viewer may free nothing while another still holds the same image, so the sum is
  // checked again each turn; removing the viewer each time makes the loop end.
  while (!fits(more)) {
    const std::optional<uint64_t> id = stalledViewer(now, stall);
    if (!id || droppers_.empty()) return false;
    ++viewers_dropped;
    for (const auto& drop : droppers_) drop(*id);
    viewerRemove(*id);  // in case the drop left it
  }
  return true;
}

}  // namespace camcast::recv
