#pragma once

// The images on disk: the latest one under a fixed name, and optionally every
// one in a directory under its sequence number, keeping the newest few.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>

#include "recv/console.h"
#include "recv/hub.h"
#include "recv/result.h"

namespace camcast::recv {

struct file_outputs {
  std::string output;     // the latest image; empty: none
  std::string output_target;  // where it is written: output, or the file its links name
  std::string directory;  // every image as NNNNNNNNNN.jpg; empty: none
  size_t keep = 100;      // images kept in directory; 0: all of them
  std::deque<uint64_t> saved;  // numbers in directory, oldest first
  uint64_t next_number = 1;
  mode_t mode = 0644;          // 0666 less the umask, as a plain create would give
  std::string failing;         // the last write error shown, so that a full disk is reported once
  console_state* console = nullptr;  // where write errors go; null: nowhere
};

// Checks that both places can be written (creating the directory when it is
// missing) and finds the numbers already in the directory, so that a new run
// goes on after them. An existing output that is no regular file (nor a link
// to one) is refused, and so is a directory that is none. Fails with a
// one-line message.
result<> filesOpen(file_outputs& f);

// Writes data to path through a temporary file in the same directory and a
// rename, so that a reader sees the old image or the new one, never half of
// one. Fails with a one-line message.
result<> writeFileAtomic(const std::string& path, const uint8_t* data, size_t size, mode_t mode);

// Stores one published image in both places. A write error goes to
// f.console, once until writing works again.
void filesWrite(file_outputs& f, const published_image& image);

}  // namespace camcast::recv
