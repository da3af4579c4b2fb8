#pragma once

#include <cstdint>

constexpr uint32_t kFragmentPayload = 8500;                       // payload bytes per fragment
constexpr uint32_t kUdpHeader = 4;                                // fragment index
constexpr uint32_t kTcpHeader = 8;                                // fragment index, fragment length
constexpr uint32_t kMaxDatagram = kFragmentPayload + kUdpHeader;  // 8504
constexpr uint32_t kMsgSize = kFragmentPayload + kTcpHeader;      // 8508

// Writes value big-endian into buffer[last-3] .. buffer[last].
void encode_int(int32_t value, uint8_t* buffer, int last);
// Reads buffer[last-3] .. buffer[last] big-endian.
int32_t decode_int(const uint8_t* buffer, int last);
