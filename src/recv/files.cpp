/*
 * Puts published images on disk. filesOpen must run first: it resolves the output, works out the
 * file mode, probes both places and loads the numbers already in the directory. After that
 * filesWrite stores each image through writeFileAtomic, and uses the loaded queue to number new
 * files and delete old ones.
 */
#include "recv/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "recv/console.h"
#include "recv/output_target.h"

namespace camcast::recv {

namespace {

// The result can be opened as it is: "a.jpg" gives "." and "/a.jpg" gives "/", not an empty
// string.
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Can a file be created in dir? (The probe is removed again.)
bool probeDirectory(const std::string& dir, std::string& why) {
  std::string name = dir + "/.camcast-recv-probe.XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  close(fd);
  unlink(name.c_str());
  return true;
}

std::string numberedName(const file_outputs& f, uint64_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "/%010llu.jpg", static_cast<unsigned long long>(number));
  return f.directory + buf;
}


void reportWrite(file_outputs& f, const result<>& written) {
  if (written) {
    if (!f.failing.empty() && f.console) consoleMessage(*f.console, "writing images again");
    f.failing.clear();
  } else if (written.error != f.failing) {
    if (f.console) consoleError(*f.console, written.error);
    f.failing = written.error;
  }
}

}  // namespace

result<> writeFileAtomic(const std::string& path, const uint8_t* data, size_t size, mode_t mode) {
  // The temporary file sits beside the target because rename cannot cross file systems. mkstemp
  // replaces the X's in place, so temp then holds the real name for the rename and the unlink.
  std::string temp = directoryOf(path) + "/." + baseOf(path) + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return failure{"cannot write " + path + ": " + std::strerror(errno)};
  // mkstemp creates the file for its owner only, so the wanted mode is set before the file appears
  // under its final name.
  bool ok = fchmod(fd, mode) == 0;
  size_t written = 0;
  while (ok && written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Closing can report a write error that came late, so it is checked before the rename replaces
  // the old image.
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    // The message is built before unlink, which may change errno.
    const failure failed{"cannot write " + path + ": " + std::strerror(errno)};
    unlink(temp.c_str());
    return failed;
  }
  return done{};
}

result<> filesOpen(file_outputs& f) {
  // umask can only be read by setting it, so the old value is put back at once. A mask of 022
  // gives mode 0644.
  const mode_t mask = umask(0);
  umask(mask);
  f.mode = 0666 & ~mask;
  std::string why;
  if (!f.output.empty()) {
    result<std::string> target = resolveOutputFile(f.output);
    if (!target) return failure{target.error};
    f.output_target = std::move(target.value);
    if (!probeDirectory(directoryOf(f.output_target), why)) return failure{"cannot write " + f.output + ": " + why};
  }
  f.saved.clear();
  f.next_number = 1;
  if (!f.directory.empty()) {
    // An existing path is accepted here; if it is not a directory, opendir below refuses it.
    if (mkdir(f.directory.c_str(), 0777) != 0 && errno != EEXIST)
      return failure{"cannot create directory " + f.directory + ": " + std::strerror(errno)};
    DIR* dir = opendir(f.directory.c_str());
    if (!dir) return failure{"cannot write into " + f.directory + ": " + std::strerror(errno)};
    std::vector<uint64_t> found;
    while (const dirent* e = readdir(dir)) {
      uint64_t n = 0;
      if (parseNumberedName(e->d_name, n)) found.push_back(n);
    }
    closedir(dir);
    if (!probeDirectory(f.directory, why)) return failure{"cannot write into " + f.directory + ": " + why};
    // readdir gives no order, while trimming takes the oldest from the front and numbering goes on
    // from the largest.
    std::sort(found.begin(), found.end());
    f.saved.assign(found.begin(), found.end());
    if (!found.empty()) f.next_number = found.back() + 1;
  }
  return done{};
}

void filesWrite(file_outputs& f, const published_image& image) {
  if (!image.jpeg) return;
  const uint8_t* data = image.jpeg->data();
  const size_t size = image.jpeg->size();
  // The first failure is the one reported.
  result<> written;
  if (!f.output.empty())
    written = writeFileAtomic(f.output_target.empty() ? f.output : f.output_target, data, size, f.mode);
  if (!f.directory.empty()) {
    // The number is used up even when the write fails, so a failure leaves a gap and the number is
    // not tried again.
    const uint64_t number = f.next_number++;
    result<> saved = writeFileAtomic(numberedName(f, number), data, size, f.mode);
    if (written && !saved) written = saved;
    if (saved) {
      f.saved.push_back(number);
      // A loop, since the directory may already hold more than keep: with 150 files found and keep
      // at 100, the first save deletes 51.
      while (f.keep != 0 && f.saved.size() > f.keep) {
        unlink(numberedName(f, f.saved.front()).c_str());
        f.saved.pop_front();
      }
    }
  }
  reportWrite(f, written);
}

}  // namespace camcast::recv
