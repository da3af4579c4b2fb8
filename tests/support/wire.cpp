/*
 * Cuts images into fragments, frames them as datagrams or TCP records, and reverses both steps. On
 * the way back, fromDatagram or record_reader recovers the fragments and image_assembler joins
 * them in arrival order. The assembler does not reorder or drop anything; it marks an image whose
 * indexes did not run in sequence.
 */
#include "support/wire.h"

#include <algorithm>

namespace support {

// Rounds up: 0 bytes give 0 fragments, kFragmentPayload bytes give 1, and one byte more gives 2.
size_t fragmentCount(size_t size) { return (size + kFragmentPayload - 1) / kFragmentPayload; }

std::vector<fragment> fragmentsOf(const bytes& image) {
  std::vector<fragment> out;
  for (size_t offset = 0; offset < image.size(); offset += kFragmentPayload) {
    const size_t n = std::min<size_t>(kFragmentPayload, image.size() - offset);
    out.push_back({static_cast<int32_t>(offset / kFragmentPayload),
                   bytes(image.begin() + static_cast<ptrdiff_t>(offset),
                         image.begin() + static_cast<ptrdiff_t>(offset + n))});
  }
  return out;
}

bytes makeDatagram(const bytes& image, uint32_t k) {
  const size_t offset = static_cast<size_t>(k) * kFragmentPayload;
  const size_t n =
      offset < image.size() ? std::min<size_t>(kFragmentPayload, image.size() - offset) : 0;
  bytes d(kUdpHeader + n);
  encode_int(static_cast<int32_t>(k), d.data(), 3);
  // The start is clamped to the image's end, so that a k past it forms a valid iterator and copies
  // nothing.
  std::copy_n(image.begin() + static_cast<ptrdiff_t>(std::min(offset, image.size())), n,
              d.begin() + kUdpHeader);
  return d;
}

bytes makeRecords(const bytes& image) {
  bytes out;
  for (const fragment& f : fragmentsOf(image)) {
    uint8_t header[kTcpHeader];
    encode_int(f.index, header, 3);
    encode_int(static_cast<int32_t>(f.payload.size()), header, 7);
    out.insert(out.end(), header, header + kTcpHeader);
    out.insert(out.end(), f.payload.begin(), f.payload.end());
  }
  return out;
}

bool fromDatagram(const uint8_t* data, size_t size, fragment& out) {
  if (size < kUdpHeader || size > kMaxDatagram) return false;
  out.index = decode_int(data, 3);
  out.payload.assign(data + kUdpHeader, data + size);
  return true;
}

bool record_reader::feed(const uint8_t* data, size_t size, std::vector<fragment>& out) {
  if (corrupt_) return false;
  stream_.insert(stream_.end(), data, data + size);
  size_t at = 0;
  while (stream_.size() - at >= kTcpHeader) {
    const int32_t length = decode_int(stream_.data() + at, 7);
    // Checked before waiting for the payload, as a wrong length would misplace all later records.
    // The corrupt state is permanent, but records already split off in this call stay in out.
    if (length <= 0 || length > static_cast<int32_t>(kFragmentPayload)) {
      corrupt_ = true;
      break;
    }
    if (stream_.size() - at < kTcpHeader + static_cast<size_t>(length)) break;
    const uint8_t* payload = stream_.data() + at + kTcpHeader;
    out.push_back({decode_int(stream_.data() + at, 3), bytes(payload, payload + length)});
    at += kTcpHeader + static_cast<size_t>(length);
  }
  // Erased once, after the loop, because at counts from the old start of the stream. What remains
  // is the beginning of a record that the next call completes.
  stream_.erase(stream_.begin(), stream_.begin() + static_cast<ptrdiff_t>(at));
  return !corrupt_;
}

void image_assembler::close(bool late, std::vector<received_image>& out) {
  received_image image;
  image.bytes.swap(bytes_);
  image.in_order = in_order_;
  image.ended_late = late;
  out.push_back(std::move(image));
  bytes_.clear();
  next_index_ = 0;
  in_order_ = true;
  open_ = false;
}

void image_assembler::feed(int32_t index, const uint8_t* payload, size_t length,
                           std::vector<received_image>& out) {
  last_ = std::chrono::steady_clock::now();
  // An image still open here had only full fragments, so nothing marked its end. A repeated full
  // fragment 0 therefore gives two images, the first ended late.
  if (index == 0 && open_) close(true, out);
  // Indexes 0, 2, 3 clear the flag at 2, and it stays cleared until the image closes. A lost
  // fragment 0 shows too, since 0 is expected first.
  if (index != next_index_) in_order_ = false;
  open_ = true;
  bytes_.insert(bytes_.end(), payload, payload + length);
  next_index_ = index + 1;
  // An empty fragment counts as short, so it ends an image of full fragments without marking it
  // late.
  if (length < kFragmentPayload) close(false, out);
}

void image_assembler::finish(std::vector<received_image>& out) {
  // Does nothing when no image is open, so it may be called repeatedly.
  if (open_) close(true, out);
}

bool isWholeJpeg(const received_image& image) {
  const bytes& b = image.bytes;
  // The size check keeps the indexes from the end in range. ended_late is not considered: an image
  // that ended late can still be whole.
  return image.in_order && b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8 &&
         b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
}

}  // namespace support
