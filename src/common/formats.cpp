/*
 * Looks up input formats by value, name or V4L2 code in one constant table, and computes where the
 * planes of a raw frame lie. The lookups return pointers into that table, so callers must not free
 * them. frameLayout builds on packedRowBytes, whose 0 marks a format without rows.
 */
#include "common/formats.h"

#include <linux/videodev2.h>
#include <strings.h>

#include <algorithm>

#include "common/settings.h"

namespace {

// An entry's index must equal its value, since inputFormatByValue indexes directly; the
// static_assert below checks the number of entries, not their order.
const input_format_info kFormats[] = {
    {INPUT_RGB565, "rgb565", "RGB565", V4L2_PIX_FMT_RGB565, 0},
    {INPUT_YUYV, "yuyv", "YUYV", V4L2_PIX_FMT_YUYV, 0},
    {INPUT_GREY, "grey", "GREY", V4L2_PIX_FMT_GREY, 0},
    // Some drivers call their Motion-JPEG frames 'JPEG'; the bytes are the same.
    {INPUT_MJPEG, "mjpeg", "MJPEG", V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG},
    {INPUT_UYVY, "uyvy", "UYVY", V4L2_PIX_FMT_UYVY, 0},
    {INPUT_NV12, "nv12", "NV12", V4L2_PIX_FMT_NV12, 0},
    {INPUT_YU12, "yu12", "YU12", V4L2_PIX_FMT_YUV420, 0},
    {INPUT_RGB24, "rgb24", "RGB24", V4L2_PIX_FMT_RGB24, 0},
    {INPUT_BGR24, "bgr24", "BGR24", V4L2_PIX_FMT_BGR24, 0},
};

constexpr int32_t kCount = sizeof kFormats / sizeof kFormats[0];
static_assert(kCount == INPUT_FORMAT_COUNT, "one entry per input format value");

}  // namespace

const input_format_info* inputFormats(int32_t& count) {
  count = kCount;
  return kFormats;
}

const input_format_info* inputFormatByValue(int32_t value) {
  if (value < 0 || value >= kCount) return nullptr;
  return &kFormats[value];
}

const input_format_info* inputFormatByName(const char* word) {
  for (const input_format_info& f : kFormats)
    if (strcasecmp(word, f.name) == 0) return &f;
  return nullptr;
}

const input_format_info* inputFormatByPixelformat(uint32_t code) {
  // 0 stands for "no alternative" in the table, so it would otherwise match the first entry.
  if (code == 0) return nullptr;
  for (const input_format_info& f : kFormats)
    if (code == f.pixelformat || code == f.alternative) return &f;
  return nullptr;
}

uint64_t packedRowBytes(int32_t format, uint32_t width) {
  // Widened first, so that 3 * w cannot wrap in 32 bits.
  const uint64_t w = width;
  switch (format) {
    case INPUT_RGB565:
    case INPUT_YUYV:
    case INPUT_UYVY: return 2 * w;
    case INPUT_GREY:
    case INPUT_NV12:
    case INPUT_YU12: return w;
    case INPUT_RGB24:
    case INPUT_BGR24: return 3 * w;
    default: return 0;
  }
}

frame_layout frameLayout(int32_t format, uint32_t width, uint32_t height, uint32_t bytesperline) {
  frame_layout layout;
  const uint64_t row = packedRowBytes(format, width);
  if (row == 0 || width == 0 || height == 0) return layout;
  layout.pitch = bytesperline != 0 ? bytesperline : row;
  const uint64_t luma = layout.pitch * height;
  // Whole rows, as drivers size their buffers; an odd width's last chroma
  // sample may lie past the end of a row that is packed tight.
  layout.bytes = luma;
  // Rounded up, so an odd last row or column still has chroma: height 5 gives 3 rows.
  const uint64_t chroma_rows = (static_cast<uint64_t>(height) + 1) / 2;
  const uint64_t chroma_width = (static_cast<uint64_t>(width) + 1) / 2;
  if (format == INPUT_NV12) {
    layout.chroma_pitch = layout.pitch;
    layout.chroma_offset[0] = luma;
    const uint64_t last_row = luma + layout.chroma_pitch * (chroma_rows - 1);
    // With width 5 packed, the pitch is 5 but a chroma row holds 2 * 3 = 6 bytes, so the frame
    // ends one byte later.
    layout.bytes = std::max(last_row + layout.chroma_pitch, last_row + 2 * chroma_width);
  } else if (format == INPUT_YU12) {
    layout.chroma_pitch = (layout.pitch + 1) / 2;
    layout.chroma_offset[0] = luma;
    // At 640 x 480 packed, Cb starts at 307200, Cr at 307200 + 320 * 240 = 384000, and the frame
    // ends at 460800.
    layout.chroma_offset[1] = luma + layout.chroma_pitch * chroma_rows;
    const uint64_t last_row = layout.chroma_offset[1] + layout.chroma_pitch * (chroma_rows - 1);
    layout.bytes = std::max(last_row + layout.chroma_pitch, last_row + chroma_width);
  }
  return layout;
}
