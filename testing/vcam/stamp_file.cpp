// The stamp's side file: when each stamped frame became due.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stamp.h"
#include "vcam.h"

namespace vcam {

void stamp_frame(const std::string& side_file, uint8_t* frame, uint32_t fourcc, uint32_t width,
                 uint32_t height, uint32_t bytesperline, uint32_t sequence, int64_t due_ns) {
  stamp_draw(frame, fourcc, width, height, bytesperline, sequence);
  stamp_note(side_file, sequence, due_ns);
}

void stamp_note(const std::string& side_file, uint32_t sequence, int64_t due_ns) {
  // Kept open for the process, reopened when the setting names another file.
  static int fd = -1;
  static std::string open_path;
  if (fd < 0 || open_path != side_file) {
    if (fd >= 0) libc().close(fd);
    open_path = side_file;
    fd = libc().open(side_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      fprintf(stderr, "vcam: cannot open VCAM_STAMP file '%s': %s\n", side_file.c_str(),
              strerror(errno));
  }
  if (fd < 0) return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[80];
  const int n =
      snprintf(line, sizeof line, "%u %lld %lld\n", sequence, static_cast<long long>(due_ns),
               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  if (write(fd, line, static_cast<size_t>(n)) != n) {
    // A full disk loses lines; the benchmark counts what is missing.
  }
}

}  // namespace vcam
