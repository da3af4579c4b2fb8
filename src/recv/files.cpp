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

namespace camcast::recv {

namespace {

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

// "0000000042.jpg" -> 42
bool parseNumbered(const char* name, uint64_t& number) {
  if (std::strlen(name) != 14 || std::strcmp(name + 10, ".jpg") != 0) return false;
  number = 0;
  for (int i = 0; i < 10; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    number = number * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return true;
}

void reportWrite(file_outputs& f, bool ok, const std::string& error) {
  if (ok) {
    if (!f.failing.empty()) consoleMessage("writing images again");
    f.failing.clear();
  } else if (error != f.failing) {
    consoleError(error);
    f.failing = error;
  }
}

}  // namespace

bool writeFileAtomic(const std::string& path, const uint8_t* data, size_t size, mode_t mode,
                     std::string& error) {
  std::string temp = directoryOf(path) + "/." + baseOf(path) + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
  }
  return ok;
}

bool filesOpen(file_outputs& f, std::string& error) {
  const mode_t mask = umask(0);
  umask(mask);
  f.mode = 0666 & ~mask;
  std::string why;
  if (!f.output.empty()) {
    struct stat st {};
    if (stat(f.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      error = "cannot write " + f.output + ": Is a directory";
      return false;
    }
    if (!probeDirectory(directoryOf(f.output), why)) {
      error = "cannot write " + f.output + ": " + why;
      return false;
    }
  }
  f.saved.clear();
  f.next_number = 1;
  if (!f.directory.empty()) {
    if (mkdir(f.directory.c_str(), 0777) != 0 && errno != EEXIST) {
      error = "cannot create directory " + f.directory + ": " + std::strerror(errno);
      return false;
    }
    DIR* dir = opendir(f.directory.c_str());
    if (!dir) {
      error = "cannot write into " + f.directory + ": " + std::strerror(errno);
      return false;
    }
    std::vector<uint64_t> found;
    while (const dirent* e = readdir(dir)) {
      uint64_t n = 0;
      if (parseNumbered(e->d_name, n)) found.push_back(n);
    }
    closedir(dir);
    if (!probeDirectory(f.directory, why)) {
      error = "cannot write into " + f.directory + ": " + why;
      return false;
    }
    std::sort(found.begin(), found.end());
    f.saved.assign(found.begin(), found.end());
    if (!found.empty()) f.next_number = found.back() + 1;
  }
  return true;
}

void filesWrite(file_outputs& f, const published_image& image) {
  if (!image.jpeg) return;
  const uint8_t* data = image.jpeg->data();
  const size_t size = image.jpeg->size();
  std::string error;
  bool ok = true;
  if (!f.output.empty()) ok = writeFileAtomic(f.output, data, size, f.mode, error);
  if (!f.directory.empty()) {
    const uint64_t number = f.next_number++;
    std::string dir_error;
    const bool saved = writeFileAtomic(numberedName(f, number), data, size, f.mode, dir_error);
    if (!saved && ok) error = dir_error;
    ok = ok && saved;
    if (saved) {
      f.saved.push_back(number);
      while (f.keep != 0 && f.saved.size() > f.keep) {
        unlink(numberedName(f, f.saved.front()).c_str());
        f.saved.pop_front();
      }
    }
  }
  reportWrite(f, ok, error);
}

}  // namespace camcast::recv
