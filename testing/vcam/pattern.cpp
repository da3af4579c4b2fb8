// The pictures: eight vertical colour bars with the values of vivid's 100%
// colour bars (so that captures from vcam and from the real driver compare
// alike), or a moving, textured scene; both with a 32-bit frame counter in the
// top-left corner. Written straight into the negotiated format.
#include <linux/videodev2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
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
//
// A static picture larger than the frame (gradients, waves, fine texture and
// a hard-edged checkerboard panel), made once per format and size, of which
// each frame shows a window that pans (8 pixels a frame across, 2 down, back
// and forth), with fresh sensor-like noise on the luma (every channel of the
// RGB formats): per pixel, a copy and a saturating add.

namespace {

const uint32_t kPanX = 512, kPanY = 64;  // how far the window travels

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

inline uint32_t next_random(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

uint32_t hash(uint32_t a, uint32_t b) {
  uint32_t s = (a + 1) * 0x9e3779b1u ^ (b + 1) * 0x85ebca77u;
  s ^= s >> 16;
  s *= 0x7feb352du;
  s ^= s >> 15;
  return s;
}

// Row y of the static picture in Y'CbCr: luma for every pixel, chroma for
// every pair; the texture's scale is that of the frame (width x height).
void base_row(uint32_t y, uint32_t row_width, uint32_t width, uint32_t height, uint8_t* luma,
              uint8_t* cb, uint8_t* cr) {
  const scene_tables& t = tables();
  const int v = static_cast<int>(static_cast<uint64_t>(y) * 1024 / height);
  const int wave_row = t.sine[(v * 3) & 1023];
  // The panel: a quarter of the frame's width, a third of its height.
  const uint32_t panel_w = std::max<uint32_t>(width / 4, 1), panel_h = height / 3;
  const uint32_t panel_x = width / 2, panel_y = height / 3;
  const bool panel_row = y >= panel_y && y < panel_y + panel_h;
  for (uint32_t x = 0; x < row_width; ++x) {
    const int u = static_cast<int>(static_cast<uint64_t>(x) * 1024 / width);
    int value = 48 + ((u + v) * 120 >> 11) % 140;            // gradient
    value += t.sine[(u * 5) & 1023] * wave_row >> 9;         // waves, +-31
    value += t.sine[(x * 41 + y * 13) & 1023] >> 3;          // fine texture, +-15
    if (panel_row && x >= panel_x && x < panel_x + panel_w)  // checkerboard
      value += (((x - panel_x) >> 4) ^ ((y - panel_y) >> 4)) & 1 ? 45 : -35;
    luma[x] = static_cast<uint8_t>(std::clamp(value, 16, 235));
  }
  for (uint32_t x = 0; 2 * x < row_width; ++x) {
    const int u = static_cast<int>(static_cast<uint64_t>(2 * x) * 1024 / width);
    int b = 128 + (t.sine[(u * 2) & 1023] >> 2);
    int r = 128 + (t.sine[(v * 2 + u + 256) & 1023] >> 2);
    if (panel_row && 2 * x >= panel_x && 2 * x < panel_x + panel_w) {
      b -= 30;
      r += 40;
    }
    cb[x] = static_cast<uint8_t>(std::clamp(b, 16, 240));
    cr[x] = static_cast<uint8_t>(std::clamp(r, 16, 240));
  }
}

// Writes one row of pixels (luma for each, chroma for each pair) in `fourcc`:
// row y of the first plane and, for 4:2:0 on even rows, chroma row y / 2.
void pack_row(uint32_t fourcc, const frame_planes& fp, uint32_t y, uint32_t width,
              const uint8_t* luma, const uint8_t* cb, const uint8_t* cr) {
  const scene_tables& t = tables();
  uint8_t* row = row_of(fp.p[0], y);
  switch (fourcc) {
    case V4L2_PIX_FMT_GREY:
      for (uint32_t x = 0; x < width; ++x) row[x] = t.grey[luma[x]];
      break;
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: {
      const bool yuyv = fourcc == V4L2_PIX_FMT_YUYV;
      for (uint32_t x = 0; x + 1 < width; x += 2) {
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
        } else {
          memcpy(row_of(fp.p[1], y / 2), cb, cw);
          memcpy(row_of(fp.p[2], y / 2), cr, cw);
        }
      }
      break;
    default:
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
          continue;
        }
        const bool rgb = fourcc != V4L2_PIX_FMT_BGR24;
        row[3 * x] = rgb ? R : B;
        row[3 * x + 1] = G;
        row[3 * x + 2] = rgb ? B : R;
      }
  }
}

// The static picture of one format and size, and the noise for its first
// plane: added, 0 on the chroma bytes of YUYV and UYVY; for RGB565, whose
// fields share bytes, XORed into the low bits of each field instead.
struct scene_base {
  uint32_t fourcc = 0, width = 0, height = 0;
  uint32_t base_width = 0, base_height = 0, base_pitch = 0;
  std::vector<uint8_t> picture;
  std::vector<int8_t> noise;
  uint32_t noise_rows = 0;  // noise row choices
};

void make_base(scene_base& b, uint32_t fourcc, uint32_t width, uint32_t height) {
  const uint32_t f = fourcc;
  const format_info& info = *format_of(f);
  b.fourcc = fourcc;
  b.width = width;
  b.height = height;
  b.base_width = width + kPanX;
  b.base_height = height + kPanY;
  uint32_t size = 0;
  format_layout(info, b.base_width, b.base_height, 0, b.base_pitch, size);
  b.picture.assign(size, 0);
  const frame_planes fp = planes_of(b.picture.data(), f, b.base_width, b.base_height, b.base_pitch);
  std::vector<uint8_t> rows(2 * static_cast<size_t>(b.base_width) + 2);
  uint8_t* luma = rows.data();
  uint8_t* cb = luma + b.base_width;
  uint8_t* cr = cb + (b.base_width + 1) / 2;
  for (uint32_t y = 0; y < b.base_height; ++y) {
    base_row(y, b.base_width, width, height, luma, cb, cr);
    pack_row(f, fp, y, b.base_width, luma, cb, cr);
  }
  // Noise, -16..15: rows of it start at multiples of 4 bytes, so that the
  // luma bytes of 4:2:2 stay in place.
  const uint32_t row_bytes = width * info.bytes_per_pixel;
  b.noise_rows = 1024;
  b.noise.assign(static_cast<size_t>(b.noise_rows) * 4 + row_bytes, 0);
  uint32_t s = 0x12345678u;
  for (size_t i = 0; i < b.noise.size(); ++i) {
    const bool chroma =
        (f == V4L2_PIX_FMT_YUYV && i % 2 == 1) || (f == V4L2_PIX_FMT_UYVY && i % 2 == 0);
    const int n = static_cast<int>(next_random(s) & 31) - 16;
    b.noise[i] = chroma ? 0 : static_cast<int8_t>(n);
  }
  if (f == V4L2_PIX_FMT_RGB565) {
    for (size_t i = 0; i + 1 < b.noise.size(); i += 2) {
      const uint32_t r = next_random(s);
      const uint16_t mask = static_cast<uint16_t>((r & 3) << 11 | (r >> 2 & 7) << 5 | (r >> 5 & 3));
      b.noise[i] = static_cast<int8_t>(mask & 0xff);
      b.noise[i + 1] = static_cast<int8_t>(mask >> 8);
    }
  }
}

// dst = src ^ mask.
void xor_noise(uint8_t* dst, const uint8_t* src, const int8_t* mask, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) dst[i] = src[i] ^ static_cast<uint8_t>(mask[i]);
}

// dst = src + noise, saturated.
void add_noise(uint8_t* dst, const uint8_t* src, const int8_t* noise, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const int v = src[i] + noise[i];
    dst[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
}

// Back and forth over 0..range-1 (range even), an even offset.
uint32_t pan(uint32_t step, uint32_t range) {
  const uint32_t p = step % (2 * range);
  return (p < range ? p : 2 * range - 1 - p) & ~1u;
}

}  // namespace

void render_scene(uint8_t* out, uint32_t fourcc, uint32_t width, uint32_t height,
                  uint32_t bytesperline, uint32_t frame) {
  const frame_planes fp = planes_of(out, fourcc, width, height, bytesperline);
  if (fp.count == 0 || width == 0 || height == 0) return;
  // The last picture made, for the next frames of the same stream.
  static std::mutex lock;
  static scene_base base;
  std::lock_guard<std::mutex> held(lock);
  if (base.fourcc != fourcc || base.width != width || base.height != height)
    make_base(base, fourcc, width, height);
  const uint32_t f = fourcc;
  const format_info& info = *format_of(f);
  const uint32_t sx = pan(frame * 8, kPanX), sy = pan(frame * 2, kPanY);
  const frame_planes bp =
      planes_of(base.picture.data(), f, base.base_width, base.base_height, base.base_pitch);
  const uint32_t row_bytes = width * info.bytes_per_pixel;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = row_of(bp.p[0], y + sy) + sx * info.bytes_per_pixel;
    const int8_t* noise = base.noise.data() + 4 * (hash(y, frame) % base.noise_rows);
    uint8_t* row = row_of(fp.p[0], y);
    if (fourcc == V4L2_PIX_FMT_RGB565)
      xor_noise(row, src, noise, row_bytes);
    else
      add_noise(row, src, noise, row_bytes);
    memset(row + fp.p[0].used, 0, fp.p[0].stride - fp.p[0].used);
  }
  // The chroma planes pan along, without noise.
  for (uint32_t i = 1; i < fp.count; ++i) {
    const uint32_t offset = f == V4L2_PIX_FMT_NV12 ? sx : sx / 2;
    for (uint32_t y = 0; y < fp.p[i].rows; ++y) {
      uint8_t* row = row_of(fp.p[i], y);
      memcpy(row, row_of(bp.p[i], y + sy / 2) + offset, fp.p[i].used);
      memset(row + fp.p[i].used, 0, fp.p[i].stride - fp.p[i].used);
    }
  }
}

}  // namespace vcam
