#pragma once

// camcast's fragment stream, for tests: cutting images into fragments as
// camcast does, reading fragments back from datagrams and TCP records, and
// joining them into images.
//
// The joining is written again here on purpose rather than taken from
// src/recv: it is the oracle that camcast and camcast-recv are checked
// against. It follows the receiver's rule for where an image ends; only what
// it does with a fault differs (it hands the image out marked, where the
// receiver drops it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/wire.h"

namespace support {

using bytes = std::vector<uint8_t>;

struct fragment {
  int32_t index = 0;
  bytes payload;
  bool operator==(const fragment&) const = default;
};

// --- cutting, as camcast does ---

// Fragments of an image of size bytes.
size_t fragmentCount(size_t size);
// kFragmentPayload-byte pieces, then the rest; none for an empty image.
std::vector<fragment> fragmentsOf(const bytes& image);
// Fragment k of image as a UDP datagram (its payload empty past the end).
bytes makeDatagram(const bytes& image, uint32_t k);
// The whole image as TCP fragment records.
bytes makeRecords(const bytes& image);

// --- reading back ---

// The fragment a datagram carries; false when it cannot be one of camcast's
// (shorter than its header, longer than kMaxDatagram).
bool fromDatagram(const uint8_t* data, size_t size, fragment& out);

// Splits a TCP stream into records as they arrive.
class record_reader {
 public:
  // Takes size more bytes and appends the records now whole to out. False
  // from the first record whose length is impossible (0 or above
  // kFragmentPayload): the stream cannot be followed beyond it.
  bool feed(const uint8_t* data, size_t size, std::vector<fragment>& out);
  size_t pending() const { return stream_.size(); }  // bytes of a record not yet whole
  bool corrupt() const { return corrupt_; }

 private:
  bytes stream_;
  bool corrupt_ = false;
};

// --- joining ---

struct received_image {
  std::vector<uint8_t> bytes;
  bool in_order = true;  // indexes ran 0, 1, 2, ... without a gap or repeat
  // A multiple of kFragmentPayload bytes, ended by the next image's start or
  // by the sender's silence or going: by then camcast has moved on.
  bool ended_late = false;
};

// Index 0 begins an image; a fragment shorter than kFragmentPayload ends it.
// An image of an exact multiple of kFragmentPayload bytes ends with the
// next index 0, or with finish() once the sender is quiet or gone.
class image_assembler {
 public:
  void feed(int32_t index, const uint8_t* payload, size_t length, std::vector<received_image>& out);
  void feed(const fragment& f, std::vector<received_image>& out) {
    feed(f.index, f.payload.data(), f.payload.size(), out);
  }
  // The sender is quiet or gone: an image still open is handed out.
  void finish(std::vector<received_image>& out);
  bool open() const { return open_; }
  std::chrono::steady_clock::time_point lastFragment() const { return last_; }

 private:
  void close(bool late, std::vector<received_image>& out);

  bytes bytes_;
  int32_t next_index_ = 0;
  bool in_order_ = true;
  bool open_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// How long the receiver waits before it ends an image of a multiple of
// kFragmentPayload bytes (its default quiet time).
constexpr std::chrono::milliseconds kQuietTime{200};

// Start and end markers present, and the fragments came in order.
bool isWholeJpeg(const received_image& image);

}  // namespace support
