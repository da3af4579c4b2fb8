/*
 * Decodes a JPEG held in memory to raw samples and compares eight vertical bars in it with a table
 * of expected colours. libjpeg errors and warnings both jump back into decodeJpeg, which returns
 * false with the library's text. checkBars indexes the tightly packed rows by the decoded size and
 * component count, so decoding has to succeed first.
 */
#include "jpeg_probe.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace {

struct probe_error {
  // Has to stay the first member: libjpeg hands back a pointer to the manager, and onError casts
  // it to the whole struct.
  jpeg_error_mgr manager;
  jmp_buf escape;
  char text[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<probe_error*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  // libjpeg expects error_exit not to return, so control leaves by this jump, after the text has
  // been saved.
  longjmp(e->escape, 1);
}

// A corrupt-data warning means a damaged image: treat it as an error.
void onMessage(j_common_ptr cinfo, int level) {
  // libjpeg passes -1 for a warning and 0 or more for trace messages, which are dropped.
  if (level < 0) onError(cinfo);
}

struct bar {
  const char* name;
  int r, g, b;
  int grey;  // what a GREY camera gives for it
};

const bar kBars[8] = {
    {"white", 255, 255, 255, 254}, {"yellow", 255, 255, 0, 235}, {"cyan", 0, 255, 255, 200},
    {"green", 0, 255, 0, 181},     {"magenta", 255, 0, 255, 72}, {"red", 255, 0, 0, 54},
    {"blue", 0, 0, 255, 18},       {"black", 0, 0, 0, 0},
};

// JPEG and the 5/6-bit and limited-range sources leave the colours a little off.
constexpr int kColourTolerance = 40;
constexpr int kGreyTolerance = 10;

}  // namespace

bool decodeJpeg(const std::vector<uint8_t>& bytes, decoded_image& image, std::string& error) {
  jpeg_decompress_struct cinfo{};
  probe_error e{};
  cinfo.err = jpeg_std_error(&e.manager);
  e.manager.error_exit = onError;
  e.manager.emit_message = onMessage;
  // Armed before the first libjpeg call that can fail; cinfo starts zeroed, so destroying it works
  // even if its creation failed.
  if (setjmp(e.escape) != 0) {
    error = e.text;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  image.width = static_cast<int>(cinfo.output_width);
  image.height = static_cast<int>(cinfo.output_height);
  image.components = cinfo.output_components;
  const size_t row = static_cast<size_t>(image.width) * static_cast<size_t>(image.components);
  image.pixels.assign(row * static_cast<size_t>(image.height), 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW line = image.pixels.data() + row * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &line, 1);
  }
  // Reads on to the end marker, so data cut off after the last row still raises a warning and
  // fails.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

std::string checkBars(const decoded_image& image, bool grey) {
  if (image.components != (grey ? 1 : 3))
    return "components " + std::to_string(image.components);
  if (image.width < 64 || image.height < 16) return "image too small";
  std::string problems;
  const int y = image.height * 2 / 3;  // well away from any counter at the top
  for (int i = 0; i < 8; ++i) {
    // At width 640 the bars are 80 wide and sampled around x = 40, 120, up to 600. At the minimum
    // width of 64 the first centre is 4, so the window spans columns 2 to 6 of an 8-wide bar.
    const int x = image.width * i / 8 + image.width / 16;
    // A 5x5 average at the bar's centre.
    int sum[3] = {0, 0, 0};
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) {
        const size_t at = (static_cast<size_t>(y + dy) * static_cast<size_t>(image.width) +
                           static_cast<size_t>(x + dx)) *
                          static_cast<size_t>(image.components);
        for (int c = 0; c < image.components; ++c) sum[c] += image.pixels[at + static_cast<size_t>(c)];
      }
    const bar& want = kBars[i];
    char line[160];
    if (grey) {
      const int v = sum[0] / 25;
      if (std::abs(v - want.grey) > kGreyTolerance) {
        std::snprintf(line, sizeof line, "%s bar is %d, not %d; ", want.name, v, want.grey);
        problems += line;
      }
    } else {
      const int r = sum[0] / 25, g = sum[1] / 25, b = sum[2] / 25;
      if (std::abs(r - want.r) > kColourTolerance || std::abs(g - want.g) > kColourTolerance ||
          std::abs(b - want.b) > kColourTolerance) {
        std::snprintf(line, sizeof line, "%s bar is (%d,%d,%d), not (%d,%d,%d); ", want.name, r, g,
                      b, want.r, want.g, want.b);
        problems += line;
      }
    }
  }
  return problems;
}
