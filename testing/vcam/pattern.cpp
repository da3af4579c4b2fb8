// The pictures: eight vertical colour bars with the values of vivid's 100%
// colour bars (so that captures from vcam and from the real driver compare
// alike), or a moving, textured scene; both with a 32-bit frame counter in the
// top-left corner. Written straight into the negotiated format.
#include <linux/videodev2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats.h"
#include "vcam.h"

namespace vcam {

namespace {

const paint_colour bars[8] = {
    {0xffff, 234, 128, 128, 254, 255, 255, 255},  // white
    {0xffe0, 209, 16, 146, 235, 255, 255, 0},     // yellow
    {0x07ff, 168, 165, 16, 200, 0, 255, 255},     // cyan
    {0x07e0, 144, 54, 34, 181, 0, 255, 0},        // green
    {0xf81f, 106, 201, 221, 72, 255, 0, 255},     // magenta
    {0xf800, 81, 90, 239, 54, 255, 0, 0},         // red
    {0x001f, 40, 239, 109, 18, 0, 0, 255},        // blue
    {0x0000, 16, 128, 128, 0, 0, 0, 0},           // black
};

const uint32_t counter_rows = 8;
const uint32_t counter_columns = 32;

const paint_colour& bar_at(uint32_t x, uint32_t width) {
  return bars[static_cast<uint64_t>(x) * 8 / width];
}

// Row y of a plane.
uint8_t* row_of(const plane& p, uint32_t y) { return p.data + static_cast<size_t>(y) * p.stride; }

}  // namespace

void paint_rect(uint8_t* frame, uint32_t fourcc, uint32_t width, uint32_t height,
                uint32_t bytesperline, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                const paint_colour& c) {
  const frame_planes fp = planes_of(frame, fourcc, width, height, bytesperline);
  if (fp.count == 0) return;
  const uint32_t x1 = std::min(width, x0 + w), y1 = std::min(height, y0 + h);
  for (uint32_t y = y0; y < y1; ++y) {
    uint8_t* row = row_of(fp.p[0], y);
    for (uint32_t x = x0; x < x1; ++x) {
      switch (fourcc) {
        case V4L2_PIX_FMT_RGB565:
          row[2 * x] = static_cast<uint8_t>(c.rgb565 & 0xff);
          row[2 * x + 1] = static_cast<uint8_t>(c.rgb565 >> 8);
          break;
        case V4L2_PIX_FMT_RGB24:
          row[3 * x] = c.r;
          row[3 * x + 1] = c.g;
          row[3 * x + 2] = c.b;
          break;
        case V4L2_PIX_FMT_BGR24:
          row[3 * x] = c.b;
          row[3 * x + 1] = c.g;
          row[3 * x + 2] = c.r;
          break;
        case V4L2_PIX_FMT_GREY: row[x] = c.grey; break;
        // A pair of pixels shares the chroma of its even pixel.
        case V4L2_PIX_FMT_YUYV:
          row[2 * x] = c.y;
          if (x % 2 == 0) {
            row[2 * x + 1] = c.u;
            if (x + 1 < width) row[2 * x + 3] = c.v;
          }
          break;
        case V4L2_PIX_FMT_UYVY:
          row[2 * x + 1] = c.y;
          if (x % 2 == 0) {
            row[2 * x] = c.u;
            if (x + 1 < width) row[2 * x + 2] = c.v;
          }
          break;
        // 4:2:0: a chroma sample belongs to the even pixel of an even row.
        case V4L2_PIX_FMT_NV12:
          row[x] = c.y;
          if (x % 2 == 0 && y % 2 == 0) {
            uint8_t* uv = row_of(fp.p[1], y / 2);
            uv[x] = c.u;
            uv[x + 1] = c.v;
          }
          break;
        case V4L2_PIX_FMT_YUV420:
          row[x] = c.y;
          if (x % 2 == 0 && y % 2 == 0) {
            row_of(fp.p[1], y / 2)[x / 2] = c.u;
            row_of(fp.p[2], y / 2)[x / 2] = c.v;
          }
          break;
        default: return;
      }
    }
  }
}

void render_bars(uint8_t* out, uint32_t fourcc, uint32_t width, uint32_t height,
                 uint32_t bytesperline) {
  if (width == 0 || height == 0) return;
  const frame_planes fp = planes_of(out, fourcc, width, height, bytesperline);
  for (uint32_t i = 0; i < fp.count; ++i) memset(fp.p[i].data, 0, fp.p[i].stride);
  for (uint32_t x = 0; x < width; ++x)
    paint_rect(out, fourcc, width, height, bytesperline, x, 0, 1, 1, bar_at(x, width));
  // Every row is the first one, in every plane.
  for (uint32_t i = 0; i < fp.count; ++i)
    for (uint32_t y = 1; y < fp.p[i].rows; ++y)
      memcpy(row_of(fp.p[i], y), fp.p[i].data, fp.p[i].stride);
}

void render_counter(uint8_t* out, uint32_t fourcc, uint32_t width, uint32_t height,
                    uint32_t bytesperline, uint32_t sequence) {
  const uint32_t rows = std::min(height, counter_rows);
  const uint32_t columns = std::min(width, counter_columns);
  for (uint32_t x = 0; x < columns; ++x) {
    const bool one = (sequence >> (31 - x)) & 1;
    paint_rect(out, fourcc, width, height, bytesperline, x, 0, 1, rows, one ? bars[7] : bars[0]);
  }
}

void render_frame(uint8_t* out, uint32_t fourcc, uint32_t width, uint32_t height,
                  uint32_t bytesperline, uint32_t sequence) {
  render_bars(out, fourcc, width, height, bytesperline);
  render_counter(out, fourcc, width, height, bytesperline, sequence);
}

// --- the scene ----------------------------------------------------------------------------

namespace {

// Tables made once: a sine of 1024 steps (-127..127) and the conversions of
// limited-range BT.601 Y'CbCr to full-range R'G'B' and grey, in 16.16 fixed point.
struct scene_tables {
  int16_t sine[1024];
  int32_t y_scale[256], v_red[256], u_green[256], v_green[256], u_blue[256];
  uint8_t grey[256];
  uint8_t clamp_storage[1024];
  const uint8_t* clamp = clamp_storage + 384;  // clamp[i] for i in -384..639
  scene_tables() {
    for (int i = 0; i < 1024; ++i)
      sine[i] = static_cast<int16_t>(std::lround(127 * std::sin(i * 2 * M_PI / 1024)));
    for (int i = 0; i < 256; ++i) {
      y_scale[i] = static_cast<int32_t>(std::lround(1.164 * (i - 16) * 65536));
      v_red[i] = static_cast<int32_t>(std::lround(1.596 * (i - 128) * 65536));
      u_green[i] = static_cast<int32_t>(std::lround(0.392 * (i - 128) * 65536));
      v_green[i] = static_cast<int32_t>(std::lround(0.813 * (i - 128) * 65536));
      u_blue[i] = static_cast<int32_t>(std::lround(2.017 * (i - 128) * 65536));
      grey[i] = static_cast<uint8_t>(std::clamp<long>(std::lround((i - 16) * 255.0 / 219), 0, 255));
    }
    for (int i = 0; i < 1024; ++i)
      clamp_storage[i] = static_cast<uint8_t>(std::clamp(i - 384, 0, 255));
  }
};

const scene_tables& tables() {
  static const scene_tables t;
  return t;
}

// Sensor-like noise: xorshift32, seeded per row and frame.
inline uint32_t next_random(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

uint32_t seed_of(uint32_t y, uint32_t frame) {
  uint32_t s = (y + 1) * 0x9e3779b1u ^ (frame + 1) * 0x85ebca77u;
  s ^= s >> 16;
  s *= 0x7feb352du;
  s ^= s >> 15;
  return s != 0 ? s : 1;
}

// One row of the scene in Y'CbCr: luma for every pixel, chroma for every pair.
// What moves: a diagonal wave texture, a hard-edged checkerboard panel that
// drifts right, a bright bar that sweeps across, and fresh noise each frame,
// over a gradient.
// `column` holds x * 1024 / width for each x.
void scene_row(uint32_t y, uint32_t width, uint32_t height, uint32_t frame, const int* column,
               uint8_t* luma, uint8_t* cb, uint8_t* cr) {
  const scene_tables& t = tables();
  const int v = static_cast<int>(static_cast<uint64_t>(y) * 1024 / height);
  const int wave_row = t.sine[(v * 3 + static_cast<int>(frame) * 5) & 1023];
  // The panel: a quarter of the width, a third of the height, moving 4 pixels a frame.
  const uint32_t panel_w = std::max<uint32_t>(width / 4, 1), panel_h = height / 3;
  const uint32_t panel_x = (frame * 4) % std::max<uint32_t>(width - panel_w, 1);
  const uint32_t panel_y = height / 3;
  const bool panel_row = y >= panel_y && y < panel_y + panel_h;
  // The bar: a sixteenth of the width, 12 pixels a frame.
  const uint32_t bar_w = std::max<uint32_t>(width / 16, 1);
  const uint32_t bar_x = (frame * 12) % width;
  uint32_t s = seed_of(y, frame);
  const int fy = static_cast<int>(frame);
  for (uint32_t x = 0; x < width; ++x) {
    const int u = column[x];
    int value = 48 + ((u + v) * 120 >> 11);                    // gradient 48..168
    value += t.sine[(u * 5 + fy * 8) & 1023] * wave_row >> 9;  // waves, +-31
    value += t.sine[(static_cast<int>(x) * 41 + static_cast<int>(y) * 13 + fy * 24) & 1023] >>
             3;  // fine, +-15
    if (panel_row && x >= panel_x && x < panel_x + panel_w)
      value += (((x - panel_x) >> 4) ^ ((y - panel_y) >> 4)) & 1 ? 45 : -35;
    if (x - bar_x < bar_w) value += 50;
    value += static_cast<int>(next_random(s) & 31) - 16;  // noise, -16..15
    luma[x] = static_cast<uint8_t>(std::clamp(value, 16, 235));
  }
  for (uint32_t x = 0; 2 * x < width; ++x) {
    const int u = column[2 * x];
    int b = 128 + (t.sine[(u * 2 + fy * 6) & 1023] >> 2) + static_cast<int>(next_random(s) & 3);
    int r = 128 + (t.sine[(v * 2 + u - fy * 4 + 256) & 1023] >> 2) + static_cast<int>(s >> 30);
    if (panel_row && 2 * x >= panel_x && 2 * x < panel_x + panel_w) {
      b -= 30;
      r += 40;
    }
    cb[x] = static_cast<uint8_t>(std::clamp(b, 16, 240));
    cr[x] = static_cast<uint8_t>(std::clamp(r, 16, 240));
  }
}

}  // namespace

void render_scene(uint8_t* out, uint32_t fourcc, uint32_t width, uint32_t height,
                  uint32_t bytesperline, uint32_t frame) {
  const frame_planes fp = planes_of(out, fourcc, width, height, bytesperline);
  if (fp.count == 0 || width == 0) return;
  const scene_tables& t = tables();
  thread_local std::vector<uint8_t> rows;
  thread_local std::vector<int> column;
  rows.resize(2 * static_cast<size_t>(width) + 2);
  column.resize(width);
  for (uint32_t x = 0; x < width; ++x)
    column[x] = static_cast<int>(static_cast<uint64_t>(x) * 1024 / width);
  uint8_t* luma = rows.data();
  uint8_t* cb = luma + width;
  uint8_t* cr = cb + (width + 1) / 2;
  for (uint32_t y = 0; y < height; ++y) {
    scene_row(y, width, height, frame, column.data(), luma, cb, cr);
    uint8_t* row = row_of(fp.p[0], y);
    memset(row + fp.p[0].used, 0, fp.p[0].stride - fp.p[0].used);
    switch (fourcc) {
      case V4L2_PIX_FMT_GREY:
        for (uint32_t x = 0; x < width; ++x) row[x] = t.grey[luma[x]];
        break;
      case V4L2_PIX_FMT_YUYV:
      case V4L2_PIX_FMT_UYVY: {
        const bool yuyv = fourcc == V4L2_PIX_FMT_YUYV;
        for (uint32_t x = 0; x < width; x += 2) {
          uint8_t* p = row + 2 * x;
          p[yuyv ? 0 : 1] = luma[x];
          p[yuyv ? 1 : 0] = cb[x / 2];
          p[yuyv ? 2 : 3] = luma[x + 1];
          p[yuyv ? 3 : 2] = cr[x / 2];
        }
        break;
      }
      case V4L2_PIX_FMT_NV12:
      case V4L2_PIX_FMT_YUV420:
        memcpy(row, luma, width);
        if (y % 2 == 0) {
          const uint32_t cw = (width + 1) / 2;
          if (fourcc == V4L2_PIX_FMT_NV12) {
            uint8_t* uv = row_of(fp.p[1], y / 2);
            for (uint32_t x = 0; x < cw; ++x) {
              uv[2 * x] = cb[x];
              uv[2 * x + 1] = cr[x];
            }
            memset(uv + fp.p[1].used, 0, fp.p[1].stride - fp.p[1].used);
          } else {
            for (uint32_t i = 1; i < 3; ++i) {
              uint8_t* c = row_of(fp.p[i], y / 2);
              memcpy(c, i == 1 ? cb : cr, cw);
              memset(c + cw, 0, fp.p[i].stride - cw);
            }
          }
        }
        break;
      default: {
        // R'G'B' from Y'CbCr.
        for (uint32_t x = 0; x < width; ++x) {
          const int32_t l = t.y_scale[luma[x]];
          const uint8_t b = cb[x / 2], r = cr[x / 2];
          const uint8_t R = t.clamp[(l + t.v_red[r]) >> 16];
          const uint8_t G = t.clamp[(l - t.u_green[b] - t.v_green[r]) >> 16];
          const uint8_t B = t.clamp[(l + t.u_blue[b]) >> 16];
          if (fourcc == V4L2_PIX_FMT_RGB565) {
            const uint16_t v = static_cast<uint16_t>((R >> 3) << 11 | (G >> 2) << 5 | B >> 3);
            row[2 * x] = static_cast<uint8_t>(v & 0xff);
            row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
          } else if (fourcc == V4L2_PIX_FMT_RGB24) {
            row[3 * x] = R;
            row[3 * x + 1] = G;
            row[3 * x + 2] = B;
          } else {
            row[3 * x] = B;
            row[3 * x + 1] = G;
            row[3 * x + 2] = R;
          }
        }
      }
    }
  }
}

}  // namespace vcam
