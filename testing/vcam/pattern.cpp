// The test pattern: eight vertical colour bars with the values of vivid's 100%
// colour bars, so that captures from vcam and from the real driver compare
// alike, plus a 32-bit frame counter in the top-left corner.
#include <linux/videodev2.h>

#include <cstring>

#include "vcam.h"

namespace vcam {

namespace {

struct bar_colour {
  uint16_t rgb565;
  uint8_t y, u, v;
  uint8_t grey;
};

const bar_colour bars[8] = {
    {0xffff, 234, 128, 128, 254},  // white
    {0xffe0, 209, 16, 146, 235},   // yellow
    {0x07ff, 168, 165, 16, 200},   // cyan
    {0x07e0, 144, 54, 34, 181},    // green
    {0xf81f, 106, 201, 221, 72},   // magenta
    {0xf800, 81, 90, 239, 54},     // red
    {0x001f, 40, 239, 109, 18},    // blue
    {0x0000, 16, 128, 128, 0},     // black
};

const uint32_t counter_rows = 8;
const uint32_t counter_columns = 32;

const bar_colour& bar_at(uint32_t x, uint32_t width) {
  return bars[static_cast<uint64_t>(x) * 8 / width];
}

// Writes pixel x of one row; YUYV pixels come in pairs, so x is even there and
// the pair is written whole from the colours of x and x + 1.
void put_pixel(uint8_t* row, uint32_t fourcc, uint32_t x, const bar_colour& c,
               const bar_colour& next) {
  switch (fourcc) {
    case V4L2_PIX_FMT_RGB565:
      row[2 * x] = static_cast<uint8_t>(c.rgb565 & 0xff);
      row[2 * x + 1] = static_cast<uint8_t>(c.rgb565 >> 8);
      break;
    case V4L2_PIX_FMT_YUYV:
      row[2 * x] = c.y;
      row[2 * x + 1] = c.u;
      row[2 * x + 2] = next.y;
      row[2 * x + 3] = c.v;
      break;
    case V4L2_PIX_FMT_GREY: row[x] = c.grey; break;
    default: break;
  }
}

}  // namespace

void render_bars(uint8_t* out, uint32_t fourcc, uint32_t width, uint32_t height,
                 uint32_t bytesperline) {
  if (width == 0 || height == 0) return;
  uint32_t step = fourcc == V4L2_PIX_FMT_YUYV ? 2 : 1;
  memset(out, 0, bytesperline);
  for (uint32_t x = 0; x + step <= width; x += step)
    put_pixel(out, fourcc, x, bar_at(x, width), bar_at(x + step - 1, width));
  for (uint32_t y = 1; y < height; ++y)
    memcpy(out + static_cast<size_t>(y) * bytesperline, out, bytesperline);
}

void render_counter(uint8_t* out, uint32_t fourcc, uint32_t width, uint32_t height,
                    uint32_t bytesperline, uint32_t sequence) {
  const bar_colour& white = bars[0];
  const bar_colour& black = bars[7];
  uint32_t rows = height < counter_rows ? height : counter_rows;
  uint32_t columns = width < counter_columns ? width : counter_columns;
  uint32_t step = fourcc == V4L2_PIX_FMT_YUYV ? 2 : 1;
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t* row = out + static_cast<size_t>(y) * bytesperline;
    for (uint32_t x = 0; x + step <= columns; x += step) {
      auto colour = [&](uint32_t c) -> const bar_colour& {
        return (sequence >> (31 - c)) & 1 ? black : white;
      };
      put_pixel(row, fourcc, x, colour(x), colour(x + step - 1));
    }
  }
}

void render_frame(uint8_t* out, uint32_t fourcc, uint32_t width, uint32_t height,
                  uint32_t bytesperline, uint32_t sequence) {
  render_bars(out, fourcc, width, height, bytesperline);
  render_counter(out, fourcc, width, height, bytesperline, sequence);
}

}  // namespace vcam
