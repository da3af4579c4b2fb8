#pragma once

// Joining fragments back into JPEG images, one sender at a time.
//
// The wire carries no image number, size or end marker: index 0 starts an
// image, indexes must then run 1, 2, ... without a gap, and a fragment shorter
// than 8500 bytes ends it. An image of an exact multiple of 8500 bytes ends
// only when the sender's next index 0 arrives, or the sender goes quiet with
// the JPEG end marker last: a pause alone (a TCP retransmission, a record
// received in part) never ends an image, it waits, up to the idle timeout.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "recv/core/hub.h"
#include "recv/core/memory_budget.h"
#include "recv/ingest/sender_filter.h"
#include "recv/ingest/sender_table.h"

namespace camcast::recv {

using steady_time = std::chrono::steady_clock::time_point;

enum class transport { udp, tcp };

// UDP senders are told apart by source address only (every datagram comes
// from a fresh port); TCP senders by connection.
struct sender_key {
  transport kind = transport::udp;
  ip_address address{};
  uint64_t connection = 0;  // TCP: a number per accepted connection
  uint16_t port = 0;        // the port it sends to, when the receiver listens on several; else 0
  auto operator<=>(const sender_key&) const = default;
};

// Why an image was dropped.
struct drop_counts {
  uint64_t gap = 0;           // an index was skipped (fragments lost), or the start was missed
  uint64_t repeat = 0;        // the previous index came again
  uint64_t out_of_order = 0;  // an older index came back
  uint64_t not_jpeg = 0;      // complete, but not SOI ... EOI
  uint64_t too_large = 0;     // over the maximum image size
  uint64_t cut_off = 0;  // the sender went away in the middle of an image, or left it unfinished
};

// Every cause by its name (as /stats.json and /metrics give it).
struct drop_cause {
  const char* name;
  uint64_t drop_counts::*count;
};
inline constexpr drop_cause kDropCauses[] = {
    {"gap", &drop_counts::gap},
    {"repeat", &drop_counts::repeat},
    {"out_of_order", &drop_counts::out_of_order},
    {"not_jpeg", &drop_counts::not_jpeg},
    {"too_large", &drop_counts::too_large},
    {"cut_off", &drop_counts::cut_off},
};
// A cause added to drop_counts must be named here too (for /metrics).
static_assert(sizeof(drop_counts) == std::size(kDropCauses) * sizeof(uint64_t),
              "every member of drop_counts needs its name in kDropCauses");

// Images per second and payload bytes per second, counted in windows of about
// a second; the figure shown is the last finished window's.
struct rate_window {
  steady_time start{};
  uint64_t images = 0;
  uint64_t bytes = 0;
  double fps = 0;
  double bytes_per_second = 0;
};

enum class build_state {
  idle,      // waiting for an index 0
  building,  // fragments 0 .. next_index-1 are in image
  skipping,  // the image was dropped; its remaining fragments are ignored
};

struct sender {
  sender_key key;
  std::string name;  // "udp 127.0.0.1", "tcp [::1]:40000"
  build_state state = build_state::idle;
  uint32_t next_index = 0;
  std::vector<uint8_t> image;
  steady_time last_fragment{};
  bool connected = true;     // TCP: the connection is still open
  bool mid_record = false;   // TCP: part of a record is in, the rest still to come
  steady_time last_bytes{};  // TCP: when the last bytes came, whole records or not

  // statistics
  uint64_t fragments = 0;
  uint64_t bytes = 0;  // payload bytes received
  uint64_t fragments_ignored = 0;
  uint64_t images_complete = 0;
  uint64_t images_dropped = 0;
  uint64_t fragments_lost = 0;
  drop_counts drops;
  uint64_t last_image_size = 0;
  std::chrono::system_clock::time_point last_image_time{};
  int width = 0;
  int height = 0;
  rate_window rate;
};

struct reassembly_limits {
  std::chrono::milliseconds quiet_time{200};  // ends an image of a multiple of 8500 bytes
  uint64_t max_image = 16u << 20;             // bytes
  size_t max_senders = 32;                    // UDP senders, and TCP connections (each)
  size_t max_per_address = 8;                 // TCP connections from one address
  // A TCP connection without a complete record for this long is closed; an
  // image left unfinished for this long is dropped; a sender that delivered
  // images but has sent nothing for this long may make room for a newcomer.
  std::chrono::milliseconds idle_timeout{10000};
};

// The sender table's limits, all from these (the one place their defaults
// are written).
sender_table_limits senderTableLimits(const reassembly_limits& limits);

struct reassembly_state {
  reassembly_limits limits;
  image_hub* hub = nullptr;  // where complete images go
  std::map<sender_key, sender> senders;
  // Who may have a slot, and whom to forget for a newcomer (set from limits
  // by reassemblyReset).
  sender_table<sender_key> table{senderTableLimits(limits)};
  // The senders that are building or skipping an image: what the quiet
  // time can end, so that a tick looks at these only.
  std::set<sender_key> unfinished;
  // Reassembly buffers are counted in it; null: no budget.
  memory_budget* budget = nullptr;
  steady_time started{};
  // Who may send (--allow, --only-named); its named addresses also have
  // sender slots of their own (set before reassemblyReset).
  sender_filter filter;

  // Totals, kept also for senders that have been forgotten.
  uint64_t images_complete = 0;
  uint64_t images_dropped = 0;
  uint64_t fragments_lost = 0;
  uint64_t datagrams_rejected = 0;  // under 5 or over 8504 bytes
  // Datagrams the kernel dropped because a UDP socket's queue was full (the
  // listeners count them, from SO_RXQ_OVFL): a sender faster than the thread.
  uint64_t datagrams_dropped_by_kernel = 0;
  uint64_t connections_refused = 0;  // TCP connections closed for a bad record
  uint64_t senders_forgotten = 0;
  uint64_t senders_refused =
      0;  // newcomers turned away: every slot held by a sender delivering images
  // Turned away by the filter before anything was kept for them.
  uint64_t datagrams_not_allowed = 0;
  uint64_t connections_not_allowed = 0;
  // Every image begun and not published, by cause, forgotten senders' too;
  // they add up to images_dropped.
  drop_counts drops;

  // Told about every dropped image and every forgotten sender (a short line
  // without a newline), for the status output; may be empty.
  std::function<void(const std::string&)> note;

  // Told when a sender is forgotten to make room for another, so that the
  // listeners close its connection: they own the sockets, the reassembly
  // owns the images, and this is the one event that passes between them
  // that way. May be empty.
  std::function<void(const sender_key&)> sender_gone;
};

// How a TCP connection ended.
enum class connection_end {
  clean,  // closed between two records: an image of a multiple of 8500 bytes is complete
  // closed in the middle of a record (the image it began, its first one
  // included, is cut off), or by an error
  cut_off,
  bad_record,  // closed by us for a record length of 0 or over 8500
};

// Clears everything but the limits, the filter, the hub, note and sender_gone.
void reassemblyReset(reassembly_state& r, steady_time now);

// The sender for key, created when new. When its pool is full, others are
// forgotten first as sender_table says; null when the newcomer is refused.
sender* senderFind(reassembly_state& r, const sender_key& key, const std::string& name,
                   steady_time now);

// Removes a sender and tells sender_gone. With finish, an image of a multiple
// of 8500 bytes that was being built is completed first; otherwise it counts
// as cut off.
void senderForget(reassembly_state& r, const sender_key& key, bool finish);

// The TCP connection of key ended: a clean end finishes its image as above,
// any other drops it, and a bad record is counted as a refused connection.
// The sender is kept for its statistics, marked as no longer connected.
// Nothing happens when the sender has been forgotten already.
void senderDisconnected(reassembly_state& r, const sender_key& key, connection_end how);

// One fragment of s: index, payload of length 1 .. 8500.
void fragmentReceive(reassembly_state& r, sender& s, uint32_t index, const uint8_t* payload,
                     size_t length, steady_time now);

// One TCP record of the sender for key (see senderFind); ignored when that
// sender has been forgotten meanwhile.
// (recordProgress then tells whether a record is left in part after a read.)
void recordReceive(reassembly_state& r, const sender_key& key, uint32_t index,
                   const uint8_t* payload, size_t length, steady_time now);

// After a read of the TCP connection of key: whether it ended inside a record.
void recordProgress(reassembly_state& r, const sender_key& key, bool mid_record, steady_time now);

// One UDP datagram: checks its source against the filter and its size (5 ..
// 8504 bytes), decodes the index and hands the fragment to the sender for
// key. Returns false when rejected, or when the sender has no slot.
bool datagramReceive(reassembly_state& r, const sender_key& key, const std::string& name,
                     const uint8_t* data, size_t length, steady_time now);

// Completes what senders quiet for limits.quiet_time were building when it
// ends with the JPEG end marker and no record is left in part; drops what
// stayed unfinished for limits.idle_timeout.
void reassemblyExpire(reassembly_state& r, steady_time now);

// Closes the window when a second or more has passed since it opened.
void rateRoll(rate_window& w, steady_time now);

}  // namespace camcast::recv
