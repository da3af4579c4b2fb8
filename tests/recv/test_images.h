/*
 * Builds repeatable images from a size and a seed and cuts them into the two forms the tests send.
 * Both use the same cut: fragment k starts at k * kFragmentPayload, and the last one takes what is
 * left. A datagram carries just the index, since its own size gives the length; a TCP record adds
 * the length, because a stream has no boundaries.
 */
#pragma once

// Synthetic JPEG-shaped images for the receiver's tests: SOI, a frame header
// with the given size, filler, EOI. Not decodable, but marked like one.

#include <cstdint>
#include <vector>

#include "net/wire.h"

// The same arguments give the same bytes, so tests can compare saved files with them.
inline std::vector<uint8_t> makeImage(size_t size, uint32_t seed, int width = 640, int height = 480) {
  std::vector<uint8_t> v(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08,
                          static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                          static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width)};
  for (size_t i = 0; i < sizeof head && i < size; ++i) v[i] = head[i];
  // Written last, so in a tiny image the end marker replaces header bytes.
  if (size >= 2) {
    v[size - 2] = 0xFF;
    v[size - 1] = 0xD9;
  }
  return v;
}

// Rounds up: with 8500-byte payloads, 17000 gives 2, 17001 gives 3 and 0 gives 0.
inline size_t fragmentCount(size_t size) { return (size + kFragmentPayload - 1) / kFragmentPayload; }

// Fragment k of image as a UDP datagram.
inline std::vector<uint8_t> makeDatagram(const std::vector<uint8_t>& image, uint32_t k) {
  const size_t off = static_cast<size_t>(k) * kFragmentPayload;
  const size_t n = off < image.size() ? std::min<size_t>(kFragmentPayload, image.size() - off) : 0;
  std::vector<uint8_t> d(kUdpHeader + n);
  encode_int(static_cast<int32_t>(k), d.data(), 3);
  std::copy(image.begin() + static_cast<long>(off), image.begin() + static_cast<long>(off + n), d.begin() + kUdpHeader);
  return d;
}

// The whole image as TCP fragment records.
inline std::vector<uint8_t> makeRecords(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> out;
  for (uint32_t k = 0; k < fragmentCount(image.size()); ++k) {
    const size_t off = static_cast<size_t>(k) * kFragmentPayload;
    const size_t n = std::min<size_t>(kFragmentPayload, image.size() - off);
    uint8_t h[kTcpHeader];
    encode_int(static_cast<int32_t>(k), h, 3);
    encode_int(static_cast<int32_t>(n), h, 7);
    out.insert(out.end(), h, h + kTcpHeader);
    out.insert(out.end(), image.begin() + static_cast<long>(off), image.begin() + static_cast<long>(off + n));
  }
  return out;
}
