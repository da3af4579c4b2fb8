// Motion-JPEG frames, encoded with libjpeg(-turbo) from YU12 pictures.
#include "mjpeg.h"

#include <linux/videodev2.h>
#include <stdio.h>

#include <jpeglib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "stamp.h"
#include "vcam.h"

namespace vcam {

namespace {

// libjpeg reports errors through exit(); vcam's pictures are always valid
// input, so an error here is a bug: say so and stop.
[[noreturn]] void encode_error(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  fprintf(stderr, "vcam: JPEG encoding failed: %s\n", text);
  abort();
}

// The APP0 segment of webcams that leave the Huffman tables out ("AVI1",
// then the field polarity and zeros), as in AVI's Motion-JPEG.
const uint8_t avi1_app0[] = {0xff, 0xe0, 0x00, 0x10, 'A', 'V', 'I', '1', 0,
                             0,    0,    0,    0,    0,   0,   0,   0,   0};

// Without DHT: the segments before the scan minus every DHT, and the AVI1
// APP0 right after SOI.
std::vector<uint8_t> without_dht(const uint8_t* data, size_t size) {
  // SOI and APP0 copied into place, not inserted into an empty vector: gcc
  // 12 at -O3 takes that insert for an overflow.
  std::vector<uint8_t> out(2 + sizeof avi1_app0);
  memcpy(out.data(), data, 2);
  memcpy(out.data() + 2, avi1_app0, sizeof avi1_app0);
  out.reserve(size + sizeof avi1_app0);
  size_t at = 2;
  while (at + 4 <= size && data[at] == 0xff) {
    const uint8_t marker = data[at + 1];
    const size_t length = static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
    if (marker == 0xda) break;  // SOS: the scan and EOI follow
    if (marker != 0xc4) out.insert(out.end(), data + at, data + at + 2 + length);
    at += 2 + length;
  }
  out.insert(out.end(), data + at, data + size);
  return out;
}

}  // namespace

std::vector<uint8_t> mjpeg_encode(const mjpeg_settings& s, const uint8_t* y_plane,
                                  const uint8_t* cb, const uint8_t* cr, uint32_t y_stride) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jerr.error_exit = encode_error;
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = s.width;
  cinfo.image_height = s.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  jpeg_set_quality(&cinfo, s.quality, TRUE);
  cinfo.raw_data_in = TRUE;
  cinfo.optimize_coding = FALSE;  // the standard tables, which a frame without DHT implies
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.write_JFIF_header = s.dht ? TRUE : FALSE;
  cinfo.restart_in_rows = s.restarts ? 1 : 0;
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  for (int i = 1; i < 3; ++i)
    cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  const uint32_t c_stride = y_stride / 2, c_rows = (s.height + 1) / 2;
  JSAMPROW y_rows[16], cb_rows[8], cr_rows[8];
  JSAMPARRAY planes[3] = {y_rows, cb_rows, cr_rows};
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint32_t top = cinfo.next_scanline;
    // Rows below the picture repeat its last row.
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t y = std::min(top + i, s.height - 1);
      y_rows[i] = const_cast<JSAMPROW>(y_plane + static_cast<size_t>(y) * y_stride);
    }
    for (uint32_t i = 0; i < 8; ++i) {
      const uint32_t y = std::min(top / 2 + i, c_rows - 1);
      cb_rows[i] = const_cast<JSAMPROW>(cb + static_cast<size_t>(y) * c_stride);
      cr_rows[i] = const_cast<JSAMPROW>(cr + static_cast<size_t>(y) * c_stride);
    }
    jpeg_write_raw_data(&cinfo, planes, 16);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out =
      s.dht ? std::vector<uint8_t>(buffer, buffer + size) : without_dht(buffer, size);
  free(buffer);
  return out;
}

namespace {

// The picture in YU12, rows as wide as the encoder reads them (a multiple of
// 16), the last column repeated into the rest; with the stamp when `stamp`.
struct yu12_picture {
  std::vector<uint8_t> bytes;
  uint32_t stride = 0;
  const uint8_t* y() const { return bytes.data(); }
  const uint8_t* cb(uint32_t height) const {
    return bytes.data() + static_cast<size_t>(stride) * height;
  }
  const uint8_t* cr(uint32_t height) const {
    return cb(height) + static_cast<size_t>(stride / 2) * (height / 2);
  }
};

void make_picture(yu12_picture& p, const mjpeg_settings& s, uint32_t frame, bool stamp,
                  uint32_t sequence) {
  p.stride = (s.width + 15) / 16 * 16;
  const uint32_t c_rows = s.height / 2;
  p.bytes.assign(
      static_cast<size_t>(p.stride) * s.height + 2 * static_cast<size_t>(p.stride / 2) * c_rows, 0);
  uint8_t* b = p.bytes.data();
  if (s.scene)
    render_scene(b, V4L2_PIX_FMT_YUV420, s.width, s.height, p.stride, frame);
  else
    render_bars(b, V4L2_PIX_FMT_YUV420, s.width, s.height, p.stride);
  render_counter(b, V4L2_PIX_FMT_YUV420, s.width, s.height, p.stride, frame);
  if (stamp) stamp_draw(b, V4L2_PIX_FMT_YUV420, s.width, s.height, p.stride, sequence);
  if (p.stride == s.width) return;
  for (uint32_t y = 0; y < s.height; ++y) {
    uint8_t* row = b + static_cast<size_t>(y) * p.stride;
    memset(row + s.width, row[s.width - 1], p.stride - s.width);
  }
  uint8_t* chroma = b + static_cast<size_t>(p.stride) * s.height;
  for (uint32_t y = 0; y < 2 * c_rows; ++y) {
    uint8_t* row = chroma + static_cast<size_t>(y) * (p.stride / 2);
    memset(row + s.width / 2, row[s.width / 2 - 1], p.stride / 2 - s.width / 2);
  }
}

// Where the entropy-coded data starts: after the SOS segment. 0 if none.
size_t scan_start(const std::vector<uint8_t>& j) {
  size_t at = 2;
  while (at + 4 <= j.size() && j[at] == 0xff) {
    const size_t length = static_cast<size_t>(j[at + 2]) << 8 | j[at + 3];
    if (j[at + 1] == 0xda) return at + 2 + length;
    at += 2 + length;
  }
  return 0;
}

// The offset just past the nth restart marker (RSTm) of the scan from `from`, or 0.
size_t after_restart(const std::vector<uint8_t>& j, size_t from, uint32_t n) {
  uint32_t seen = 0;
  for (size_t i = from; i + 1 < j.size(); ++i) {
    if (j[i] != 0xff || j[i + 1] < 0xd0 || j[i + 1] > 0xd7) continue;
    if (++seen == n) return i + 2;
  }
  return 0;
}

}  // namespace

std::vector<uint8_t> mjpeg_picture(const mjpeg_settings& s, uint32_t frame) {
  thread_local yu12_picture p;
  make_picture(p, s, frame, false, 0);
  return mjpeg_encode(s, p.y(), p.cb(s.height), p.cr(s.height), p.stride);
}

std::vector<uint8_t> mjpeg_stamped(const mjpeg_settings& s, const std::vector<uint8_t>& encoded,
                                   uint32_t frame, uint32_t sequence) {
  thread_local yu12_picture p;
  make_picture(p, s, frame, true, sequence);
  const uint32_t edge = stamp_block(s.width, s.height);
  const uint32_t mcu_rows = edge / 16;
  // Only the rows of MCUs under the stamp, encoded as a picture of their own.
  mjpeg_settings strip_settings = s;
  strip_settings.height = edge;
  const size_t loop_scan = scan_start(encoded);
  const size_t body = mcu_rows > 0 && s.restarts ? after_restart(encoded, loop_scan, mcu_rows) : 0;
  if (body == 0) return mjpeg_encode(s, p.y(), p.cb(s.height), p.cr(s.height), p.stride);
  const std::vector<uint8_t> strip =
      mjpeg_encode(strip_settings, p.y(), p.cb(s.height), p.cr(s.height), p.stride);
  const size_t strip_scan = scan_start(strip);
  // The loop frame's headers, the strip's rows (each restart interval ends
  // byte-aligned; the last one gets the restart marker that ends it in the
  // whole frame), then the loop frame's other rows and its end marker.
  std::vector<uint8_t> out;
  out.reserve(encoded.size() + strip.size());
  out.insert(out.end(), encoded.begin(), encoded.begin() + static_cast<long>(loop_scan));
  out.insert(out.end(), strip.begin() + static_cast<long>(strip_scan), strip.end() - 2);
  out.push_back(0xff);
  out.push_back(static_cast<uint8_t>(0xd0 + ((mcu_rows - 1) & 7)));
  out.insert(out.end(), encoded.begin() + static_cast<long>(body), encoded.end());
  return out;
}

void mjpeg_loop::prepare(const mjpeg_settings& s) {
  if (!frames_.empty() && settings_ == s) return;
  settings_ = s;
  frames_.clear();
  for (uint32_t i = 0; i < kFrames; ++i) frames_.push_back(mjpeg_picture(s, i));
}

}  // namespace vcam
