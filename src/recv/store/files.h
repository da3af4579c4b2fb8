#pragma once

// The images on disk: the latest one under a fixed name, and optionally every
// one in a directory under its sequence number, keeping the newest few.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "recv/core/console.h"
#include "recv/core/hub.h"
#include "recv/core/result.h"
#include "recv/store/disk_index.h"

namespace camcast::recv {

// The numbered images of one camera, in directory/ID/.
struct camera_folder {
  std::deque<uint64_t> saved;  // numbers, oldest first
  uint64_t next_number = 1;
  uint64_t last_use = 0;  // to let go of the folder used the longest ago
};

struct file_outputs {
  // The latest image; a %c in the file name stands for the camera id (one
  // file per camera, "%%" is a plain %), without it the file holds the first
  // camera's. Empty: none.
  std::string output;
  std::string output_target;  // without %c, where it is written: output, or the file its links name
  std::string directory;      // every image as ID/NNNNNNNNNN.jpg; empty: none
  size_t keep = 100;          // images kept per camera; 0: all of them
  // Folders whose numbers are kept at hand; one that was let go is read again
  // when its camera comes back, so this bounds memory, not what is on disk.
  size_t max_folders = 64;
  std::map<std::string, camera_folder> folders;  // by camera id
  uint64_t uses = 0;
  mode_t mode = 0644;   // 0666 less the umask, as a plain create would give
  std::string failing;  // the last write error shown, so that a full disk is reported once
  console_state* console = nullptr;  // where write errors go; null: nowhere
  // In place of console, when set: how a line is told (error: a write error,
  // else a note that writing works again). The file writer's thread sets it.
  std::function<void(const std::string& line, bool error)> report;
  // A forgotten camera's folder and %c file stay (see filesForget).
  bool keep_forgotten = false;
  // What directory may hold in all, in bytes: the oldest images go first,
  // across cameras; 0: no bound but keep. disk lists them (filesOpen reads
  // what is there already) while there is a bound.
  uint64_t max_disk = 0;
  disk_index disk;
};

// Checks that both places can be written (creating the directory when it is
// missing). An existing output that is no regular file (nor a link to one) is
// refused, and so is a directory that is none; with %c every camera's file is
// checked so as it is written. Fails with a one-line message. A camera's
// folder is made, and the numbers already in it found, with its first image,
// so that a new run goes on after them. With max_disk, every numbered image
// below directory is listed, and the oldest removed down to the bound.
result<> filesOpen(file_outputs& f);

// output with every %c replaced by id and every %% by %.
std::string outputPath(const std::string& output, const std::string& id);

// Writes data to path through a temporary file in the same directory and a
// rename, so that a reader sees the old image or the new one, never half of
// one. Fails with a one-line message.
result<> writeFileAtomic(const std::string& path, const uint8_t* data, size_t size, mode_t mode);

// Stores one published image in both places: in output when it is per camera
// or the image is the first camera's, in its camera's folder. A write error
// goes to f.report or f.console, once until writing works again; false when
// a write failed.
bool filesWrite(file_outputs& f, const published_image& image);

// The camera with this id was forgotten: unless keep_forgotten, its numbered
// images and then its folder (when nothing else is left in it) are removed,
// and its %c file when -o has one (a regular file only, never what a link
// names).
void filesForget(file_outputs& f, const std::string& id);

}  // namespace camcast::recv
