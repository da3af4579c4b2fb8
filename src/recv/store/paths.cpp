/*
 * Helpers for path names. resolveOutputFile follows links by hand, with directoryOf to place
 * relative ones, so that the caller can write to the final file. parseNumberedName decides which
 * names count as stored images wherever folders are read.
 */
#include "recv/store/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace camcast::recv {

// "a.jpg" gives ".", "/a.jpg" gives "/", and "/x/a.jpg" gives "/x".
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

result<std::string> resolveOutputFile(const std::string& path) {
  std::string at = path;
  // As many links as the system itself follows in one path (MAXSYMLINKS).
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) return at;  // not there yet: made at the first image
    if (S_ISREG(st.st_mode)) return at;
    if (S_ISDIR(st.st_mode)) return failure{"cannot write " + path + ": " + std::strerror(EISDIR)};
    if (!S_ISLNK(st.st_mode))
      return failure{path + " is not a regular file; -o names the file to write"};
    // Some file systems report a link's size as 0, hence the 4096. readlink adds no closing zero,
    // so the string is cut to the returned length below.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return failure{"cannot write " + path + ": " + std::strerror(errno)};
    target.resize(static_cast<size_t>(n));
    // A relative target counts from the link's own directory: /a/b pointing to ../c becomes
    // /a/../c.
    at = !target.empty() && target[0] == '/' ? target : directoryOf(at) + "/" + target;
  }
  return failure{"cannot write " + path + ": " + std::strerror(ELOOP)};
}

bool parseNumberedName(const char* name, uint64_t& number) {
  const size_t length = std::strlen(name);
  if (length < 14 || std::strcmp(name + length - 4, ".jpg") != 0) return false;
  number = 0;
  for (size_t i = 0; i + 4 < length; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
    // Checks before multiplying, so the value cannot wrap: 18446744073709551615 passes, and the
    // same with a last digit of 6 is refused. number may hold a partial value when false is
    // returned.
    if (number > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    number = number * 10 + digit;
  }
  return true;
}

}  // namespace camcast::recv
