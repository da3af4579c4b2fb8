#include "stamp.h"

#include <linux/videodev2.h>

#include <cstring>

#include "vcam.h"

namespace vcam {

namespace {

// True means black. Black and white guards open the row, then come the data bits, highest first,
// the parity and a white guard. Sequence 5 has two bits set, so its parity block is white.
bool stamp_bit(uint32_t sequence, uint32_t block) {
  const uint32_t bits = sequence & 0xffffu;
  if (block == 0) return true;
  if (block == 1 || block == kStampBlocks - 1) return false;
  if (block == kStampBlocks - 2) return __builtin_popcount(bits) & 1;
  return (bits >> (kStampBits - 1 - (block - 2))) & 1;
}

// Mean luma of the middle half of a block, where the encoder's ringing at
// the block's edges does not reach.
uint32_t block_luma(const uint8_t* pixels, uint32_t stride, uint32_t components, uint32_t edge,
                    uint32_t block) {
  const uint32_t x0 = block * edge + edge / 4, y0 = edge / 4, n = edge / 2;
  uint64_t sum = 0;
  for (uint32_t y = y0; y < y0 + n; ++y) {
    const uint8_t* p =
        pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x0) * components;
    for (uint32_t x = 0; x < n; ++x, p += components)
      sum += components >= 3 ? (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u : p[0];
  }
  return static_cast<uint32_t>(sum / (static_cast<uint64_t>(n) * n));
}

}  // namespace

// Rounds each block's share of the width down to a multiple of 16: 40 pixels become 32. Returns 0
// when the stamp does not fit.
uint32_t stamp_block(uint32_t width, uint32_t height) {
  const uint32_t edge = width / kStampBlocks / 16 * 16;
  return edge == 0 || edge > height ? 0 : edge;
}

void stamp_draw(uint8_t* frame, uint32_t fourcc, uint32_t width, uint32_t height,
                uint32_t bytesperline, uint32_t sequence) {
  const uint32_t edge = stamp_block(width, height);
  if (edge == 0) return;
  static const paint_colour black{0x0000, 16, 128, 128, 0, 0, 0, 0};
  static const paint_colour white{0xffff, 235, 128, 128, 255, 255, 255, 255};
  for (uint32_t block = 0; block < kStampBlocks; ++block)
    paint_rect(frame, fourcc, width, height, bytesperline, block * edge, 0, edge, edge,
               stamp_bit(sequence, block) ? black : white);
}

std::optional<uint32_t> stamp_read(const uint8_t* pixels, uint32_t width, uint32_t height,
                                   uint32_t stride, uint32_t components) {
  const uint32_t edge = stamp_block(width, height);
  if (edge == 0) return std::nullopt;
  uint32_t bits = 0;
  for (uint32_t block = 0; block < kStampBlocks; ++block) {
    const bool black = block_luma(pixels, stride, components, edge, block) < 128;
    if (block >= 2 && block < 2 + kStampBits) {
      bits = bits << 1 | (black ? 1u : 0u);
    } else if (black != stamp_bit(bits, block)) {
      // The guards and the parity bit (which, read last, checks the bits
      // gathered before it).
      return std::nullopt;
    }
  }
  return bits;
}

}  // namespace vcam
