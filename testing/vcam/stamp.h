// The latency stamp: a frame's sequence number drawn as a row of large black
// and white blocks that a JPEG encoder at quality 30 and above keeps readable,
// so that whoever sees the picture (the receiver, a browser through a canvas)
// can tell which frame it is. Shared by vcam (drawing), its tests and the
// latency benchmark (reading).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vcam {

// The stamp fills the top `stamp_block(width)` rows with kStampBlocks blocks,
// each stamp_block(width) pixels square, from column 0: block 0 black, block 1
// white (so a frame without a stamp is not read as one), blocks 2 to 17 the
// low 16 bits of the sequence number, most significant first, black for 1,
// then block 18 the even parity bit of those 16 (black when their count of
// ones is odd), block 19 white.
constexpr uint32_t kStampBlocks = 20;
constexpr uint32_t kStampBits = 16;

// Block edge in pixels: a multiple of 16, so that every block covers whole
// JPEG blocks of luma and of 4:2:0 chroma; 0 when the frame is too small.
uint32_t stamp_block(uint32_t width, uint32_t height);

// Draws the stamp of `sequence` onto a frame in a raw format vcam produces
// (RGB565 little endian, YUYV, GREY, UYVY, NV12, YU12, RGB24, BGR24: black Y'
// 16 or 0, white Y' 235 or 255 in the formats without chroma); frames too
// small for it are left alone.
void stamp_draw(uint8_t* frame, uint32_t fourcc, uint32_t width, uint32_t height,
                uint32_t bytesperline, uint32_t sequence);

// Reads the stamp back from decoded pixels: `components` bytes per pixel
// (3 RGB, 4 RGBA, 1 grey), rows `stride` bytes apart. The low 16 bits of the
// sequence number, or nothing when the guard blocks or the parity disagree.
std::optional<uint32_t> stamp_read(const uint8_t* pixels, uint32_t width, uint32_t height,
                                   uint32_t stride, uint32_t components);

}  // namespace vcam

namespace vcam {

// With VCAM_STAMP set: draws the stamp onto a frame just made and appends
// "SEQUENCE DUE_NS TAKEN_NS" to the side file (CLOCK_MONOTONIC nanoseconds:
// when the frame became due, and now, as it is handed out), one write a line.
// Only appends the line, for a frame that carries its stamp already.
void stamp_note(const std::string& side_file, uint32_t sequence, int64_t due_ns);

void stamp_frame(const std::string& side_file, uint8_t* frame, uint32_t fourcc, uint32_t width,
                 uint32_t height, uint32_t bytesperline, uint32_t sequence, int64_t due_ns);

}  // namespace vcam
