#include "image/jpeg_writer.h"

#include <cstdio>

#include <jpeglib.h>

#include "common/errno_exit.h"
#include "common/settings.h"

namespace {

// The file is closed on every path that returns; library errors end the
// process inside libjpeg and leave it as far as it was written.
struct jpeg_file {
  FILE* stream;
  ~jpeg_file() { std::fclose(stream); }
};

// Destroys the compression object however the call returns.
struct jpeg_compress_guard {
  jpeg_compress_struct* cinfo;
  ~jpeg_compress_guard() { jpeg_destroy_compress(cinfo); }
};

}  // namespace

void jpegWrite(const uint8_t* image, uint32_t row_pitch) {
  FILE* stream = std::fopen(settings.jpegFilename, "wb");
  if (!stream) errno_exit("jpeg");
  const jpeg_file file{stream};

  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  // The interface version and record size of the headers we are built
  // against (Debian's libjpeg-turbo declares the 6.2 interface).
  jpeg_CreateCompress(&cinfo, JPEG_LIB_VERSION, sizeof(cinfo));
  const jpeg_compress_guard guard{&cinfo};
  jpeg_stdio_dest(&cinfo, file.stream);

  cinfo.image_width = static_cast<JDIMENSION>(settings.width);
  cinfo.image_height = static_cast<JDIMENSION>(settings.height);
  if (settings.input_format == INPUT_GREY) {
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
  } else {
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
  }
  // After the input colour space: the defaults are derived from it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, settings.jpegQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);

  const size_t pitch = row_pitch != 0 ? row_pitch
                                      : static_cast<size_t>(cinfo.image_width) *
                                            static_cast<size_t>(cinfo.input_components);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg takes non-const rows but only reads them.
    JSAMPROW row = const_cast<JSAMPROW>(image + cinfo.next_scanline * pitch);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
}
