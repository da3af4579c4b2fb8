/*
 * Offers write the unwritten rest of the buffer until none is left, so a size of zero succeeds
 * without a call.
 */
#include "recv/core/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace camcast::recv {

bool writeAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return leaves errno unset, and callers read it.
      if (n == 0) errno = EIO;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace camcast::recv
