#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <iomanip>
#include <ostream>
#include <string>

#include "net/wire.h"

namespace {

struct codec_case {
  int32_t value;
  // From 3 to 11, so that last - 3 and last both fall inside the 12-byte buffers.
  int last;
  std::array<uint8_t, 4> bytes;  // buffer[last-3] .. buffer[last]
};

void PrintTo(const codec_case& c, std::ostream* os) {
  *os << c.value << " at " << c.last << " as";
  for (uint8_t b : c.bytes) *os << ' ' << std::hex << std::setw(2) << std::setfill('0') << int{b};
  *os << std::dec;
}

class Codec : public ::testing::TestWithParam<codec_case> {};

TEST_P(Codec, EncodesBigEndianAndLeavesNeighboursAlone) {
  const auto& c = GetParam();
  std::array<uint8_t, 12> buffer;
  buffer.fill(0xA5);
  encode_int(c.value, buffer.data(), c.last);
  for (int i = 0; i < static_cast<int>(buffer.size()); ++i) {
    // With last = 7, position 4 gives k = 0 and position 3 gives -1, a neighbour that must still
    // hold 0xA5.
    const int k = i - (c.last - 3);
    const uint8_t expected = (k >= 0 && k < 4) ? c.bytes[static_cast<size_t>(k)] : 0xA5;
    EXPECT_EQ(buffer[static_cast<size_t>(i)], expected) << "position " << i;
  }
}

TEST_P(Codec, DecodesWhatWasWritten) {
  const auto& c = GetParam();
  std::array<uint8_t, 12> buffer;
  buffer.fill(0xFF);  // neighbours with high bits must not leak in
  for (size_t k = 0; k < 4; ++k) buffer[static_cast<size_t>(c.last - 3) + k] = c.bytes[k];
  EXPECT_EQ(decode_int(buffer.data(), c.last), c.value);
}

INSTANTIATE_TEST_SUITE_P(Values, Codec,
                         ::testing::Values(codec_case{8500, 7, {0x00, 0x00, 0x21, 0x34}},
                                           codec_case{8500, 3, {0x00, 0x00, 0x21, 0x34}},
                                           codec_case{0, 3, {0x00, 0x00, 0x00, 0x00}},
                                           codec_case{-1, 3, {0xFF, 0xFF, 0xFF, 0xFF}},
                                           codec_case{255, 3, {0x00, 0x00, 0x00, 0xFF}},
                                           codec_case{65280, 7, {0x00, 0x00, 0xFF, 0x00}},
                                           codec_case{INT32_MIN, 3, {0x80, 0x00, 0x00, 0x00}},
                                           codec_case{INT32_MAX, 11, {0x7F, 0xFF, 0xFF, 0xFF}},
                                           codec_case{0x12345678, 7, {0x12, 0x34, 0x56, 0x78}},
                                           codec_case{-8500, 3, {0xFF, 0xFF, 0xDE, 0xCC}},
                                           codec_case{0x00808080, 3, {0x00, 0x80, 0x80, 0x80}}),
                         [](const auto& info) {
                           const auto& c = info.param;
                           return (c.value < 0
                                       ? "minus" + std::to_string(-static_cast<int64_t>(c.value))
                                       : std::to_string(c.value)) +
                                  "_at" + std::to_string(c.last);
                         });

}  // namespace
