// The pixel formats vcam produces and their layout in memory.
#include "formats.h"

#include <linux/videodev2.h>

#include <algorithm>

namespace vcam {

namespace {

// Answers size and layout questions about frames from one constant table. format_of scans it by
// fourcc, and the row it finds decides how the other functions compute. format_layout turns a
// width, height and padding into bytesperline and sizeimage; planes_of takes such a bytesperline
// and cuts a frame at the same offsets, so a formula changed in one must change in the other.
const format_info formats[] = {
    {V4L2_PIX_FMT_RGB565, "16-bit RGB 5-6-5", layout_kind::packed, 2, 1, 1},
    {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", layout_kind::packed, 2, 2, 1},
    {V4L2_PIX_FMT_GREY, "8-bit Greyscale", layout_kind::packed, 1, 1, 1},
    {V4L2_PIX_FMT_MJPEG, "Motion-JPEG", layout_kind::compressed, 0, 2, 2},
    {V4L2_PIX_FMT_UYVY, "UYVY 4:2:2", layout_kind::packed, 2, 2, 1},
    {V4L2_PIX_FMT_NV12, "Y/CbCr 4:2:0", layout_kind::nv12, 1, 2, 2},
    {V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", layout_kind::yu12, 1, 2, 2},
    {V4L2_PIX_FMT_RGB24, "24-bit RGB 8-8-8", layout_kind::packed, 3, 1, 1},
    {V4L2_PIX_FMT_BGR24, "24-bit BGR 8-8-8", layout_kind::packed, 3, 1, 1},
};

// Motion-JPEG's sizeimage: the size of the frame in YUYV, as UVC cameras
// report their largest frame, and at least 64 KiB for small sizes, whose
// headers alone come near their YUYV size.
uint32_t mjpeg_bound(uint32_t width, uint32_t height) {
  // The floor applies below 32768 pixels: 160x120 gives 38400 and is raised to 65536, while
  // 640x480 gives 614400 and stays.
  return std::max<uint32_t>(width * height * 2, 65536);
}

}  // namespace

const format_info* format_of(uint32_t fourcc) {
  for (const format_info& f : formats)
    if (f.fourcc == fourcc) return &f;
  return nullptr;
}

// Kept by hand beside the table: a format added there needs its name here too.
const char* format_names() { return "RGBP, YUYV, GREY, MJPG, UYVY, NV12, YU12, RGB3, BGR3"; }

void format_layout(const format_info& f, uint32_t width, uint32_t height, uint32_t pad,
                   uint32_t& bytesperline, uint32_t& sizeimage) {
  switch (f.kind) {
    case layout_kind::packed:
      bytesperline = width * f.bytes_per_pixel + pad;
      sizeimage = bytesperline * height;
      break;
    case layout_kind::nv12:
      bytesperline = width + pad;
      // Rounding the chroma rows up keeps one for an odd last line; 640x480 without padding gives
      // 307200 + 153600 = 460800.
      sizeimage = bytesperline * height + bytesperline * ((height + 1) / 2);
      break;
    case layout_kind::yu12:
      bytesperline = width + pad;
      // The halved stride is rounded down before it is multiplied, exactly as planes_of does;
      // 640x480 with pad 16 gives 656 * 480 + 2 * 328 * 240 = 472320.
      sizeimage = bytesperline * height + 2 * (bytesperline / 2) * ((height + 1) / 2);
      break;
    case layout_kind::compressed:
      bytesperline = 0;
      sizeimage = mjpeg_bound(width, height);
      break;
  }
}

frame_planes planes_of(uint8_t* frame, uint32_t fourcc, uint32_t width, uint32_t height,
                       uint32_t bytesperline) {
  frame_planes out{};
  const format_info* f = format_of(fourcc);
  // Leaves count at 0 and the pointers null, so a loop over the planes does nothing.
  if (f == nullptr || f->kind == layout_kind::compressed) return out;
  const uint32_t chroma_rows = (height + 1) / 2;
  out.p[0] = plane{frame, bytesperline, height, width * f->bytes_per_pixel};
  out.count = 1;
  if (f->kind == layout_kind::nv12) {
    // The cast widens the product to size_t before it offsets the pointer. The used bytes round up
    // to whole CbCr pairs: width 5 uses 6.
    out.p[1] = plane{frame + static_cast<size_t>(bytesperline) * height, bytesperline, chroma_rows,
                     (width + 1) / 2 * 2};
    out.count = 2;
  } else if (f->kind == layout_kind::yu12) {
    const uint32_t stride = bytesperline / 2;
    uint8_t* u = frame + static_cast<size_t>(bytesperline) * height;
    out.p[1] = plane{u, stride, chroma_rows, (width + 1) / 2};
    out.p[2] =
        plane{u + static_cast<size_t>(stride) * chroma_rows, stride, chroma_rows, (width + 1) / 2};
    out.count = 3;
  }
  return out;
}

}  // namespace vcam
