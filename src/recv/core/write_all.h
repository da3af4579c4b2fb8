#pragma once

// One loop for writing a whole buffer to a descriptor, for the console and
// the files alike.

#include <cstddef>

namespace camcast::recv {

// Writes all size bytes of data to fd, resuming after a signal (EINTR) and
// after a partial write. False when the write fails, with errno set (EIO for a
// write that takes nothing).
bool writeAll(int fd, const void* data, size_t size);

}  // namespace camcast::recv
