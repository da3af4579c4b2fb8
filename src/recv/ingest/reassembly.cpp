#include "recv/ingest/reassembly.h"

#include <algorithm>

#include "net/wire.h"
#include "recv/ingest/jpeg_markers.h"

namespace camcast::recv {

namespace {

// A buffer kept for the next image after one completes, when it is no larger
// than this; a larger one is let go, so that one large image holds nothing
// after it.
constexpr size_t kKeptCapacity = 256 * 1024;

void note(reassembly_state& r, const std::string& text) {
  if (r.note) r.note(text);
}

// The capacity of s.image was before bytes: the budget follows it.
void accountImage(reassembly_state& r, const sender& s, size_t before) {
  if (r.budget) r.budget->reassemblyResized(before, s.image.capacity());
}

void releaseImage(reassembly_state& r, sender& s) {
  const size_t before = s.image.capacity();
  s.image = std::vector<uint8_t>();
  accountImage(r, s, before);
}

// Keeps r.unfinished up to date with the state of s.
void track(reassembly_state& r, const sender& s) {
  if (s.state == build_state::idle)
    r.unfinished.erase(s.key);
  else
    r.unfinished.insert(s.key);
}

void drop(reassembly_state& r, sender& s, uint64_t drop_counts::*reason, const char* why) {
  ++(s.drops.*reason);
  ++(r.drops.*reason);
  ++s.images_dropped;
  ++r.images_dropped;
  releaseImage(r, s);
  if (r.hub) {
    std::string_view cause;
    for (const drop_cause& c : kDropCauses)
      if (c.count == reason) cause = c.name;
    cameraDropped(r.hub->cameras, s.key.address, std::chrono::steady_clock::now(), cause,
                  s.key.port);
  }
  note(r, s.name + ": image dropped (" + why + ")");
}

// The image in s is complete as far as the wire can tell.
void finish(reassembly_state& r, sender& s) {
  s.state = build_state::idle;
  s.next_index = 0;
  if (!jpegComplete(s.image.data(), s.image.size())) {
    drop(r, s, &drop_counts::not_jpeg, "not a whole JPEG image");
    return;
  }
  published_image p;
  p.when = std::chrono::system_clock::now();
  jpegDimensions(s.image.data(), s.image.size(), p.width, p.height);
  const size_t size = s.image.size();
  const size_t before = s.image.capacity();
  p.jpeg = std::make_shared<const std::vector<uint8_t>>(std::move(s.image));
  // The next image is most likely about as large; a large one is not kept.
  s.image = std::vector<uint8_t>();
  if (size <= kKeptCapacity) s.image.reserve(size);
  accountImage(r, s, before);
  r.table.delivered(s.key, s.last_fragment);
  p.sender = s.name;
  p.address = s.key.address;
  p.port = s.key.port;
  p.tcp = s.key.kind == transport::tcp;
  ++s.images_complete;
  ++r.images_complete;
  ++s.rate.images;
  s.last_image_size = size;
  s.last_image_time = p.when;
  s.width = p.width;
  s.height = p.height;
  if (r.hub) r.hub->publish(std::move(p));
}

// Drops the image being built and ignores the rest of its fragments.
void abandon(reassembly_state& r, sender& s, uint64_t drop_counts::*reason, const char* why) {
  drop(r, s, reason, why);
  s.state = build_state::skipping;
}

// The sender is gone: an image in the making is finished (when the wire may
// have ended it) or dropped as cut off.
void endImage(reassembly_state& r, sender& s, bool finish_image, const char* why) {
  if (s.state != build_state::building) return;
  if (finish_image)
    finish(r, s);
  else
    drop(r, s, &drop_counts::cut_off, why);
}

// Counts the fragments that a jump in the indexes skipped; an index past the
// largest image allowed is no count of anything.
bool countLost(reassembly_state& r, sender& s, uint32_t index, uint32_t expected) {
  if (static_cast<uint64_t>(index) * kFragmentPayload >= r.limits.max_image) return false;
  s.fragments_lost += index - expected;
  r.fragments_lost += index - expected;
  if (r.hub) cameraLost(r.hub->cameras, s.key.address, index - expected, s.key.port);
  return true;
}

}  // namespace

void rateRoll(rate_window& w, steady_time now) {
  if (w.start == steady_time{}) {
    w.start = now;
    return;
  }
  const double elapsed = std::chrono::duration<double>(now - w.start).count();
  if (elapsed < 1.0) return;
  w.fps = static_cast<double>(w.images) / elapsed;
  w.bytes_per_second = static_cast<double>(w.bytes) / elapsed;
  w.images = 0;
  w.bytes = 0;
  w.start = now;
}

sender_table_limits senderTableLimits(const reassembly_limits& limits) {
  return {.max_udp = limits.max_senders,
          .max_tcp = limits.max_senders,
          .max_tcp_per_address = limits.max_per_address,
          .stale = limits.idle_timeout};
}

void reassemblyReset(reassembly_state& r, steady_time now) {
  for (auto& [key, s] : r.senders) releaseImage(r, s);
  r.senders.clear();
  r.unfinished.clear();
  sender_table_limits table_limits = senderTableLimits(r.limits);
  table_limits.reserved = r.filter.named;
  r.table = sender_table<sender_key>(table_limits);
  r.started = now;
  r.images_complete = r.images_dropped = r.fragments_lost = 0;
  r.datagrams_rejected = r.connections_refused = r.senders_forgotten = r.senders_refused = 0;
  r.datagrams_not_allowed = r.connections_not_allowed = 0;
  r.drops = drop_counts{};
}

sender* senderFind(reassembly_state& r, const sender_key& key, const std::string& name,
                   steady_time now) {
  auto it = r.senders.find(key);
  if (it != r.senders.end()) return &it->second;
  std::vector<sender_key> forgotten;
  const slot_pool pool = key.kind == transport::tcp ? slot_pool::tcp : slot_pool::udp;
  const auto outcome = r.table.admit(key, pool, key.address, now, forgotten);
  for (const sender_key& k : forgotten) {
    auto f = r.senders.find(k);
    if (f != r.senders.end()) note(r, f->second.name + ": forgotten to make room for " + name);
    senderForget(r, k, false);
    ++r.senders_forgotten;
  }
  if (outcome == sender_table<sender_key>::outcome::refused) {
    ++r.senders_refused;
    note(r, name + ": refused, every place is taken by a sender delivering images");
    return nullptr;
  }
  sender& s = r.senders[key];
  s.key = key;
  s.name = name;
  s.last_fragment = now;
  s.last_bytes = now;
  s.rate.start = now;
  return &s;
}

void senderForget(reassembly_state& r, const sender_key& key, bool finish_image) {
  auto it = r.senders.find(key);
  if (it == r.senders.end()) return;
  endImage(r, it->second, finish_image, "sender went away");
  releaseImage(r, it->second);
  // Erased first: the listener may call back into the table.
  const sender_key gone = key;
  r.unfinished.erase(gone);
  r.table.remove(gone);
  r.senders.erase(it);
  if (r.sender_gone) r.sender_gone(gone);
}

void senderDisconnected(reassembly_state& r, const sender_key& key, connection_end how) {
  auto it = r.senders.find(key);
  if (it == r.senders.end()) return;
  sender& s = it->second;
  if (how == connection_end::bad_record) ++r.connections_refused;
  if (how == connection_end::cut_off && s.state == build_state::idle && s.mid_record) {
    // Closed inside the first record of an image: begun, with not one
    // fragment whole.
    drop(r, s, &drop_counts::cut_off, "connection closed in its first record");
  }
  endImage(r, s, how == connection_end::clean, "connection closed");
  s.state = build_state::idle;
  s.next_index = 0;
  releaseImage(r, s);
  s.connected = false;
  s.mid_record = false;
  r.unfinished.erase(key);
  r.table.disconnected(key);
}

namespace {

// Room in s.image for length more bytes, within the memory budget: stalled
// viewers holding the most make way first; false when there is still none.
bool imageRoom(reassembly_state& r, sender& s, size_t length, steady_time now) {
  const size_t need = s.image.size() + length;
  if (need <= s.image.capacity()) return true;
  const size_t before = s.image.capacity();
  const size_t grown = std::max<size_t>(need, std::min<size_t>(before * 2, r.limits.max_image));
  if (r.budget && !r.budget->makeRoom(grown - before, now)) return false;
  s.image.reserve(grown);
  accountImage(r, s, before);
  return true;
}

void receiveFragment(reassembly_state& r, sender& s, uint32_t index, const uint8_t* payload,
                     size_t length, steady_time now) {
  s.last_fragment = now;
  ++s.fragments;
  s.bytes += length;
  rateRoll(s.rate, now);
  s.rate.bytes += length;
  const bool last = length < kFragmentPayload;

  if (index == 0) {
    // Index 0 also shows that an image of a multiple of 8500 bytes is complete.
    if (s.state == build_state::building) finish(r, s);
    s.state = build_state::building;
    s.image.clear();
    s.next_index = 0;
  } else if (s.state == build_state::skipping) {
    ++s.fragments_ignored;
    if (last) s.state = build_state::idle;
    return;
  } else if (s.state == build_state::idle) {
    // The start of this image never came.
    countLost(r, s, index, 0);
    ++s.fragments_ignored;
    drop(r, s, &drop_counts::gap, "its first fragment is missing");
    s.state = last ? build_state::idle : build_state::skipping;
    return;
  }

  // building: only the next index fits
  if (index != s.next_index) {
    ++s.fragments_ignored;
    if (index > s.next_index) {
      if (countLost(r, s, index, s.next_index)) {
        abandon(r, s, &drop_counts::gap, "fragments lost");
      } else {
        abandon(r, s, &drop_counts::too_large, "index beyond the maximum image size");
      }
    } else if (index + 1 == s.next_index) {
      abandon(r, s, &drop_counts::repeat, "fragment repeated");
    } else {
      abandon(r, s, &drop_counts::out_of_order, "fragment out of order");
    }
    if (last) s.state = build_state::idle;
    return;
  }
  if (s.image.size() + length > r.limits.max_image) {
    ++s.fragments_ignored;
    abandon(r, s, &drop_counts::too_large, "over the maximum image size");
    if (last) s.state = build_state::idle;
    return;
  }
  if (!imageRoom(r, s, length, now)) {
    ++s.fragments_ignored;
    abandon(r, s, &drop_counts::too_large, "over the memory budget");
    if (last) s.state = build_state::idle;
    return;
  }
  s.image.insert(s.image.end(), payload, payload + length);
  ++s.next_index;
  if (last) finish(r, s);
}

}  // namespace

void fragmentReceive(reassembly_state& r, sender& s, uint32_t index, const uint8_t* payload,
                     size_t length, steady_time now) {
  r.table.touch(s.key, now);
  receiveFragment(r, s, index, payload, length, now);
  track(r, s);
}

void recordReceive(reassembly_state& r, const sender_key& key, uint32_t index,
                   const uint8_t* payload, size_t length, steady_time now) {
  auto it = r.senders.find(key);
  if (it != r.senders.end()) fragmentReceive(r, it->second, index, payload, length, now);
}

bool datagramReceive(reassembly_state& r, const sender_key& key, const std::string& name,
                     const uint8_t* data, size_t length, steady_time now) {
  if (r.filter.active() && !r.filter.allows(key.address)) {
    ++r.datagrams_not_allowed;
    return false;
  }
  if (length <= kUdpHeader || length > kMaxDatagram) {
    ++r.datagrams_rejected;
    return false;
  }
  sender* s = senderFind(r, key, name, now);
  if (!s) return false;
  const auto index = static_cast<uint32_t>(decode_int(data, 3));
  fragmentReceive(r, *s, index, data + kUdpHeader, length - kUdpHeader, now);
  return true;
}

void recordProgress(reassembly_state& r, const sender_key& key, bool mid_record, steady_time now) {
  auto it = r.senders.find(key);
  if (it == r.senders.end()) return;
  it->second.mid_record = mid_record;
  it->second.last_bytes = now;
}

void reassemblyExpire(reassembly_state& r, steady_time now) {
  // Copied first: finishing or dropping takes a sender out of the set.
  const std::vector<sender_key> keys(r.unfinished.begin(), r.unfinished.end());
  for (const sender_key& key : keys) {
    auto it = r.senders.find(key);
    if (it == r.senders.end()) {
      r.unfinished.erase(key);
      continue;
    }
    sender& s = it->second;
    const auto quiet = now - std::max(s.last_fragment, s.last_bytes);
    if (quiet < r.limits.quiet_time) continue;
    if (s.state == build_state::building) {
      // Only the end marker shows that the quiet sender has said all of it.
      const size_t n = s.image.size();
      const bool ends = !s.mid_record && n >= 2 && s.image[n - 2] == 0xFF && s.image[n - 1] == 0xD9;
      if (ends) {
        finish(r, s);
      } else if (quiet >= r.limits.idle_timeout) {
        drop(r, s, &drop_counts::cut_off, "left unfinished");
        s.state = build_state::idle;
        s.next_index = 0;
      }
    } else {
      s.state = build_state::idle;
    }
    track(r, s);
  }
}

}  // namespace camcast::recv
