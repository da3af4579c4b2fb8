#pragma once

// What a finished device set-up left behind, as one line, so that a test can
// compare a whole outcome at once (and a forked child can hand it back on
// stderr).

#include <unistd.h>

#include <cstdint>
#include <string>

#include "capture/device.h"
#include "common/settings.h"

inline std::string setupReport() {
  const uintptr_t page = static_cast<uintptr_t>(getpagesize());
  // Under read i/o the table has its one entry while n_buffers stays 0.
  const uint32_t entries = settings.io == IO_READ ? 1 : capture.n_buffers;
  std::string lengths;
  bool aligned = true;
  for (uint32_t i = 0; i < entries; ++i) {
    if (i != 0) lengths += ',';
    lengths += std::to_string(capture.buffers[i].length);
    aligned = aligned && reinterpret_cast<uintptr_t>(capture.buffers[i].address) % page == 0;
  }
  std::string out = "width=" + std::to_string(settings.width) +
                    " height=" + std::to_string(settings.height) +
                    " bytesperline=" + std::to_string(settings.bytesperline) +
                    " n_buffers=" + std::to_string(capture.n_buffers) + " lengths=" + lengths;
  // Heap blocks for read i/o carry no alignment promise.
  if (settings.io != IO_READ) out += aligned ? " aligned=1" : " aligned=0";
  return out + "\n";
}
