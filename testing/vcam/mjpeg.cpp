// Motion-JPEG frames, encoded with libjpeg(-turbo) from YU12 pictures.
#include "mjpeg.h"

#include <linux/videodev2.h>
#include <stdio.h>

#include <jpeglib.h>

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
  std::vector<uint8_t> out;
  out.reserve(size + sizeof avi1_app0);
  out.insert(out.end(), data, data + 2);  // SOI
  out.insert(out.end(), avi1_app0, avi1_app0 + sizeof avi1_app0);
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

std::vector<uint8_t> mjpeg_encode(const mjpeg_settings& s, const uint8_t* yu12, uint32_t y_stride) {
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
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  for (int i = 1; i < 3; ++i)
    cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  const uint32_t c_stride = y_stride / 2, c_rows = s.height / 2;
  const uint8_t* cb = yu12 + static_cast<size_t>(y_stride) * s.height;
  const uint8_t* cr = cb + static_cast<size_t>(c_stride) * c_rows;
  JSAMPROW y_rows[16], cb_rows[8], cr_rows[8];
  JSAMPARRAY planes[3] = {y_rows, cb_rows, cr_rows};
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint32_t top = cinfo.next_scanline;
    // Rows below the picture repeat its last row.
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t y = std::min(top + i, s.height - 1);
      y_rows[i] = const_cast<JSAMPROW>(yu12 + static_cast<size_t>(y) * y_stride);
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

std::vector<uint8_t> mjpeg_picture(const mjpeg_settings& s, uint32_t frame, bool stamp,
                                   uint32_t stamp_sequence) {
  // Rows as wide as the encoder reads them (a multiple of 16), the last
  // column repeated into the rest.
  const uint32_t stride = (s.width + 15) / 16 * 16;
  const uint32_t c_rows = s.height / 2;
  thread_local std::vector<uint8_t> picture;
  picture.assign(
      static_cast<size_t>(stride) * s.height + 2 * static_cast<size_t>(stride / 2) * c_rows, 0);
  uint8_t* p = picture.data();
  if (s.scene)
    render_scene(p, V4L2_PIX_FMT_YUV420, s.width, s.height, stride, frame);
  else
    render_bars(p, V4L2_PIX_FMT_YUV420, s.width, s.height, stride);
  render_counter(p, V4L2_PIX_FMT_YUV420, s.width, s.height, stride, frame);
  if (stamp) stamp_draw(p, V4L2_PIX_FMT_YUV420, s.width, s.height, stride, stamp_sequence);
  if (stride != s.width) {
    for (uint32_t y = 0; y < s.height; ++y) {
      uint8_t* row = p + static_cast<size_t>(y) * stride;
      memset(row + s.width, row[s.width - 1], stride - s.width);
    }
    uint8_t* chroma = p + static_cast<size_t>(stride) * s.height;
    for (uint32_t y = 0; y < 2 * c_rows; ++y) {
      uint8_t* row = chroma + static_cast<size_t>(y) * (stride / 2);
      memset(row + s.width / 2, row[s.width / 2 - 1], stride / 2 - s.width / 2);
    }
  }
  return mjpeg_encode(s, p, stride);
}

void mjpeg_loop::prepare(const mjpeg_settings& s) {
  if (!frames_.empty() && settings_ == s) return;
  settings_ = s;
  frames_.clear();
  for (uint32_t i = 0; i < kFrames; ++i) frames_.push_back(mjpeg_picture(s, i, false, 0));
}

}  // namespace vcam
