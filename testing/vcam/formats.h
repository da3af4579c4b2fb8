// The pixel formats vcam produces: their names, how S_FMT rounds their sizes,
// and the layout of a frame in memory (bytesperline, sizeimage, planes), as
// drivers report them.
#pragma once

#include <cstdint>

namespace vcam {

enum class layout_kind {
  packed,      // one plane of bytes_per_pixel bytes per pixel
  nv12,        // Y plane, then one plane of CbCr pairs for 2x2 pixels, rows as wide as Y's
  yu12,        // Y plane, then Cb and Cr planes of half the width and height
  compressed,  // Motion-JPEG: bytesperline 0, sizeimage an upper bound
};

struct format_info {
  uint32_t fourcc;
  const char* description;  // as the kernel names the format
  layout_kind kind;
  uint32_t bytes_per_pixel;  // packed: of a pixel; planar: of the Y plane; compressed: 0
  uint32_t width_step;       // S_FMT rounds the width down to a multiple of this
  uint32_t height_step;      // and the height
};

// The format, or nullptr for a fourcc vcam cannot produce.
const format_info* format_of(uint32_t fourcc);

// The fourccs vcam can produce, in the order the README lists them, as text.
const char* format_names();

// bytesperline and sizeimage of a frame of width x height with `pad` bytes
// after each row of the first plane (planar formats: the chroma rows of YU12
// carry half of it, those of NV12 all of it, as their rows are half as wide or
// as wide).
void format_layout(const format_info& f, uint32_t width, uint32_t height, uint32_t pad,
                   uint32_t& bytesperline, uint32_t& sizeimage);

// The planes of a raw frame laid out with `bytesperline`: start, row stride,
// rows and the bytes of pixels in a row (the rest of the stride is padding).
struct plane {
  uint8_t* data;
  uint32_t stride, rows, used;
};
struct frame_planes {
  plane p[3];
  uint32_t count;
};
frame_planes planes_of(uint8_t* frame, uint32_t fourcc, uint32_t width, uint32_t height,
                       uint32_t bytesperline);

}  // namespace vcam
