#pragma once

// The Motion-JPEG check (mjpegCheck) as a plain walk, one byte at a time,
// written apart from src/image: what the fast one must agree with on every
// frame, its reason for a refusal included. Shared by the unit tests and the
// fuzz target.

#include <cstddef>
#include <cstdint>

#include "image/mjpeg.h"

namespace support {

inline mjpeg_frame walkedMjpegCheck(const uint8_t* d, size_t n) {
  const auto refused = [](const char* problem) {
    mjpeg_frame f;
    f.problem = problem;
    return f;
  };
  const auto restart = [](uint8_t c) { return c >= 0xD0 && c <= 0xD7; };
  if (n == 0) return refused("is empty");
  if (n < 2 || d[0] != 0xFF || d[1] != 0xD8) return refused("does not start with SOI");
  mjpeg_frame f;
  size_t pos = 2;
  bool scanned = false;
  for (;;) {
    if (pos >= n) return refused("ends before its end marker");
    if (d[pos] != 0xFF) return refused("has bytes outside its marker segments");
    while (pos + 1 < n && d[pos + 1] == 0xFF) ++pos;
    if (pos + 1 >= n) return refused("ends before its end marker");
    const uint8_t code = d[pos + 1];
    const size_t marker_at = pos;
    pos += 2;
    if (code == 0xD9) break;
    if (code == 0xD8) return refused("has a second SOI");
    if (code == 0x01 || restart(code)) continue;
    if (pos + 2 > n) return refused("ends before its end marker");
    const size_t segment = static_cast<size_t>(d[pos]) << 8 | d[pos + 1];
    if (segment < 2) return refused("has a marker segment shorter than its length field");
    if (segment > n - pos) return refused("ends before its end marker");
    if (code == 0xC4 && !scanned) f.has_tables = true;
    pos += segment;
    if (code != 0xDA) continue;
    if (!scanned) f.first_scan = marker_at;
    scanned = true;
    for (;;) {
      while (pos < n && d[pos] != 0xFF) ++pos;
      if (pos + 1 >= n) return refused("ends before its end marker");
      const uint8_t next = d[pos + 1];
      if (next == 0x00 || restart(next)) {
        pos += 2;
      } else if (next == 0xFF) {
        ++pos;
        if (pos + 1 < n && d[pos + 1] != 0xFF && d[pos + 1] != 0x00 && !restart(d[pos + 1])) break;
      } else {
        break;
      }
    }
  }
  if (!scanned) return refused("has no scan");
  for (size_t i = pos; i < n; ++i)
    if (d[i] != 0x00) return refused("has bytes other than padding after its end marker");
  f.whole = true;
  f.length = pos;
  return f;
}

}  // namespace support
