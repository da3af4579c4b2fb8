/*
 * Decodes JPEG data into tightly packed 8-bit pixels, samples and compares colours in them, and
 * encodes raw pixels back to JPEG. Decoding turns libjpeg errors and warnings into a false result
 * with a message, through an error manager that jumps back into decodeInto. The bar sampling reads
 * one point per vertical eighth of a decoded image and relies on its row layout.
 */
#include "jpeg_probe.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <jpeglib.h>

namespace {

// libjpeg's standard error manager ends the process; a probe must report
// a bad image to its caller instead, so errors jump back out.
struct probe_error_mgr {
  // Must stay the first member: libjpeg hands back only a pointer to this part, and the handlers
  // cast it to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void probeErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<probe_error_mgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // libjpeg requires error_exit not to return, so control goes to the setjmp in decodeInto.
  std::longjmp(err->jump, 1);
}

// A warning means damaged data (a truncated image, for one), which libjpeg
// would otherwise paper over; keep its text so the decode can fail with it.
void probeOutputMessage(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<probe_error_mgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
}

// Kept apart from jpegProbeDecode so that no object with a destructor lives
// in the frame that setjmp returns to.
bool decodeInto(const uint8_t* data, size_t size, jpeg_probe_image& image, probe_error_mgr& err) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = probeErrorExit;
  err.pub.output_message = probeOutputMessage;
  // Reached a second time, with a nonzero value, when any later libjpeg call fails; the image may
  // then be half filled.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  image.components = cinfo.num_components;
  cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  image.width = static_cast<int>(cinfo.output_width);
  image.height = static_cast<int>(cinfo.output_height);
  // Rows follow each other without padding, which jpegProbeSample counts on when it computes a
  // pixel's offset.
  const size_t row = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
  image.pixels.resize(row * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW line = image.pixels.data() + row * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_decompress(&cinfo);
  // Read before the destroy call; a single warning fails the decode even though all rows were
  // delivered.
  const bool clean = err.pub.num_warnings == 0;
  jpeg_destroy_decompress(&cinfo);
  return clean;
}

}  // namespace

bool jpegProbeDecode(const uint8_t* data, size_t size, jpeg_probe_image& image,
                     std::string* error) {
  image = jpeg_probe_image{};
  probe_error_mgr err{};
  if (size == 0) {
    if (error) *error = "empty input";
    return false;
  }
  if (!decodeInto(data, size, image, err)) {
    // Drops whatever a failed decode left behind, so the caller never sees partial pixels.
    image = jpeg_probe_image{};
    if (error) *error = err.message;
    return false;
  }
  return true;
}

bool jpegProbeDecodeFile(const std::string& path, jpeg_probe_image& image, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    image = jpeg_probe_image{};
    if (error) *error = "cannot open " + path;
    return false;
  }
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  return jpegProbeDecode(data.data(), data.size(), image, error);
}

jpeg_probe_rgb jpegProbeSample(const jpeg_probe_image& image, int x, int y, int radius) {
  if (image.width <= 0 || image.height <= 0) return {0, 0, 0};
  const int comps = image.components == 1 ? 1 : 3;
  unsigned sum[3] = {0, 0, 0};
  unsigned count = 0;
  for (int yy = y - radius; yy <= y + radius; ++yy) {
    for (int xx = x - radius; xx <= x + radius; ++xx) {
      // Pixels outside the image are left out of both sum and count, so a window over the edge
      // averages only what exists.
      if (xx < 0 || yy < 0 || xx >= image.width || yy >= image.height) continue;
      const uint8_t* p = image.pixels.data() + (static_cast<size_t>(yy) * image.width + xx) * comps;
      for (int c = 0; c < 3; ++c) sum[c] += p[comps == 1 ? 0 : c];
      ++count;
    }
  }
  if (count == 0) return {0, 0, 0};
  jpeg_probe_rgb rgb;
  // Adding half the count rounds to nearest: a sum of 7 over 4 pixels gives (7 + 2) / 4 = 2, not
  // 1.
  for (int c = 0; c < 3; ++c) rgb[c] = static_cast<uint8_t>((sum[c] + count / 2) / count);
  return rgb;
}

std::array<jpeg_probe_rgb, 8> jpegProbeBars(const jpeg_probe_image& image) {
  std::array<jpeg_probe_rgb, 8> bars{};
  // A small window keeps clear of the blurred bar edges even on narrow images.
  const int radius = image.width >= 128 && image.height >= 8 ? 2 : 0;
  for (int i = 0; i < 8; ++i) {
    // The centre of bar i: at width 640, bar 0 is sampled at x = 40 and bar 7 at 15 * 640 / 16 =
    // 600.
    const int x = static_cast<int>((2LL * i + 1) * image.width / 16);
    bars[i] = jpegProbeSample(image, x, image.height / 2, radius);
  }
  return bars;
}

// The largest difference in one channel, not a sum: (250,10,0) against (255,0,0) gives 10.
int jpegProbeDistance(const jpeg_probe_rgb& a, const jpeg_probe_rgb& b) {
  int d = 0;
  for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int{a[c]} - int{b[c]}));
  return d;
}

size_t jpegProbeEncode(const uint8_t* pixels, int width, int height, int components, int quality,
                       std::vector<uint8_t>* out) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  // The standard manager stays in place here, so a libjpeg error while encoding ends the process.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  // Starting from null makes libjpeg allocate the output with malloc and grow it as needed; the
  // caller owns it, hence the free below.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(components);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row =
        const_cast<uint8_t*>(pixels) + static_cast<size_t>(cinfo.next_scanline) * row_bytes;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The buffer and size are final only after jpeg_finish_compress. With a null out, just the
  // encoded size is returned.
  if (out != nullptr) out->assign(buffer, buffer + size);
  std::free(buffer);
  return size;
}
