// Any bytes as a camera's Motion-JPEG frame: the check must neither crash nor
// read past the frame, and what it calls whole must be a JPEG from SOI to EOI
// with only zero bytes after it and its first scan inside it. Its answer must
// be the plain byte-by-byte walk's, field for field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "image/mjpeg.h"
#include "support/mjpeg_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the frame's size, so that a read past it is caught.
  const std::unique_ptr<uint8_t[]> frame(new uint8_t[size ? size : 1]);
  if (size != 0) std::memcpy(frame.get(), data, size);
  const mjpeg_frame f = mjpegCheck(frame.get(), size);
  const mjpeg_frame walked = support::walkedMjpegCheck(frame.get(), size);
  if (f.whole != walked.whole || std::strcmp(f.problem, walked.problem) != 0 ||
      f.length != walked.length || f.has_tables != walked.has_tables ||
      f.first_scan != walked.first_scan)
    std::abort();
  if (!f.whole) {
    if (f.problem == nullptr || *f.problem == '\0') std::abort();
    return 0;
  }
  if (f.length < 4 || f.length > size) std::abort();
  if (frame[0] != 0xFF || frame[1] != 0xD8) std::abort();
  if (frame[f.length - 2] != 0xFF || frame[f.length - 1] != 0xD9) std::abort();
  for (size_t i = f.length; i < size; ++i)
    if (frame[i] != 0) std::abort();
  if (f.first_scan < 2 || f.first_scan + 4 > f.length) std::abort();
  if (frame[f.first_scan] != 0xFF || frame[f.first_scan + 1] != 0xDA) std::abort();
  return 0;
}
