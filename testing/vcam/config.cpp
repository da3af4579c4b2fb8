// Settings of the virtual device (VCAM_* environment variables), errno names
// and the recognition of the device path.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formats.h"
#include "vcam.h"

namespace vcam {

namespace {

// Turns the VCAM_* environment variables into a config and decides whether a path names the
// virtual device. read_config() takes the variables one after another through small strict
// parsers, and the first bad value prints a message and makes the whole read fail. Variables that
// are not set keep the defaults. is_device_path() makes both the given path and the configured one
// absolute by text alone, then follows symbolic links one at a time until they match or the chain
// ends.
const char* const default_path = "/dev/video0";

// Returns false so that read_config() can report and fail in one statement.
bool bad(const char* var, const std::string& value) {
  fprintf(stderr, "vcam: bad %s value '%s'\n", var, value.c_str());
  return false;
}

// Keeps empty parts: "a,,b" gives three, and an empty text gives one empty part, not none. Callers
// that allow an empty value must test for it before splitting.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// A whole unsigned decimal (or 0x hex when hex is allowed) number, bounded.
bool parse_u64(const std::string& text, uint64_t max, uint64_t& out, bool hex = false) {
  // strtoull() would skip a leading space and accept a sign, turning "-1" into a huge number, so
  // these are refused first. It reports overflow only through errno, which must therefore be
  // cleared beforehand. out is written only on success.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, hex ? 0 : 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// Splits at the first 'x': "640x480" gives 640 and 480. Each side must be 1 to 16384, and w and h
// are set only when both are good.
bool parse_size(const std::string& text, uint32_t& w, uint32_t& h) {
  size_t x = text.find('x');
  if (x == std::string::npos) return false;
  uint64_t a = 0, b = 0;
  if (!parse_u64(text.substr(0, x), 16384, a) || !parse_u64(text.substr(x + 1), 16384, b))
    return false;
  if (a == 0 || b == 0) return false;
  w = static_cast<uint32_t>(a);
  h = static_cast<uint32_t>(b);
  return true;
}

// A capabilities word. Named, both words carry EXT_PIX_FORMAT, as the kernel
// adds it for every driver, and the capabilities word carries DEVICE_CAPS,
// which clients rely on; the device_caps word never does.
bool parse_caps(const std::string& text, bool device_word, uint32_t& out) {
  uint64_t v = 0;
  // A leading digit means a numeric word, which is used exactly as given, with no bits added. An
  // empty text is a named list without names and yields just the base bits.
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    if (!parse_u64(text, 0xffffffffu, v, true)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  uint32_t caps = V4L2_CAP_EXT_PIX_FORMAT | (device_word ? 0 : V4L2_CAP_DEVICE_CAPS);
  if (!text.empty()) {
    for (const std::string& name : split(text, ',')) {
      if (name == "capture")
        caps |= V4L2_CAP_VIDEO_CAPTURE;
      else if (name == "readwrite")
        caps |= V4L2_CAP_READWRITE;
      else if (name == "streaming")
        caps |= V4L2_CAP_STREAMING;
      else
        return false;
    }
  }
  out = caps;
  return true;
}

uint64_t gcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// A frame rate (a decimal number from 0.001 to 1000000) as the frame interval
// a driver reports, in lowest terms: 30 -> 1/30, 12.5 -> 2/25, and the NTSC
// rates N * 1000/1001 (29.97, 59.94, 23.976) -> 1001/(N * 1000).
bool parse_rate(const std::string& text, uint32_t& num, uint32_t& den) {
  char* end = nullptr;
  errno = 0;
  double fps = strtod(text.c_str(), &end);
  // Written as a negated range test so that a NaN, which fails both comparisons, is refused as
  // well.
  if (text.empty() || errno != 0 || *end != '\0' || !(fps >= 0.001 && fps <= 1e6)) return false;
  double ntsc = std::round(fps * 1.001);
  // For 29.97, ntsc is 30, and 30000/1001 is 29.97003, well within the tolerance, so the interval
  // is 1001/30000. The tolerance also lets 23.98 stand for 24000/1001. Whole rates are kept out
  // because small ones would pass: 5 is only 0.004995 away from 5000/1001.
  if (ntsc >= 1 && ntsc <= 1000 && fps != std::round(fps) &&
      std::fabs(fps - ntsc * 1000 / 1001) < 0.0051) {
    num = 1001;
    den = static_cast<uint32_t>(ntsc) * 1000;
    return true;
  }
  // The decimal digits as written: fps = digits / 10^k, interval = 10^k / digits.
  uint64_t digits = 0, scale = 1;
  bool point = false;
  for (char ch : text) {
    if (ch == '.' && !point) {
      point = true;
      continue;
    }
    // The limit is tested before each multiplication, so digits stays far below the 64-bit range.
    // Exponent forms such as "1e3", which strtod() accepts, stop here.
    if (ch < '0' || ch > '9' || digits > UINT32_MAX) return false;
    if (point) {
      if (scale >= 1000000) continue;  // finer than a microsecond frame: dropped
      scale *= 10;
    }
    digits = digits * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (digits == 0) return false;
  // For "12.5", digits is 125 and scale 10; their divisor is 5, which leaves 2/25.
  uint64_t g = gcd(digits, scale);
  if (digits / g > UINT32_MAX) return false;
  num = static_cast<uint32_t>(scale / g);
  den = static_cast<uint32_t>(digits / g);
  return true;
}

// Names VCAM_FAIL accepts besides the ioctl names.
const char* const call_names[] = {"open", "close", "mmap", "munmap", "read", "select"};

// Unknown names are refused, so a misspelt rule makes the open fail instead of being ignored.
bool known_fault_name(const std::string& name) {
  for (const char* n : call_names)
    if (name == n) return true;
  return known_request_name(name);
}

}  // namespace

std::string errno_name(int error) {
  const char* name = strerrorname_np(error);
  if (name != nullptr) return name;
  return std::to_string(error);
}

// Takes a number or a name such as "EIO". 0 means not recognised, so the text "0" is no valid
// error either.
int parse_errno(const std::string& text) {
  uint64_t v = 0;
  if (parse_u64(text, 4095, v)) return static_cast<int>(v);
  for (int e = 1; e < 4096; ++e) {
    const char* name = strerrorname_np(e);
    if (name != nullptr && text == name) return e;
  }
  return 0;
}

// Reads four characters without looking for an end; read_config() checks the length first.
uint32_t fourcc_of(const char* four) { return v4l2_fourcc(four[0], four[1], four[2], four[3]); }

// The first character sits in the lowest byte: 0x56595559 reads "YUYV". One unprintable byte
// switches the whole text to hex.
std::string fourcc_text(uint32_t fourcc) {
  char text[16];
  bool printable = true;
  for (int i = 0; i < 4; ++i) {
    unsigned c = (fourcc >> (8 * i)) & 0xff;
    if (c < 0x20 || c > 0x7e) printable = false;
    text[i] = static_cast<char>(c);
  }
  if (printable) return std::string(text, 4);
  snprintf(text, sizeof text, "0x%08x", fourcc);
  return text;
}

// Reads the environment at each call; an empty VCAM_PATH counts as not set.
std::string device_path() {
  const char* p = getenv("VCAM_PATH");
  return (p != nullptr && *p != '\0') ? p : default_path;
}

// Works on a local config and moves it to out at the very end, so a failure leaves out untouched.
bool read_config(config& out) {
  config c;
  // A variable set to nothing still counts as set. When it is not set, value keeps its old
  // content, so callers must look at the result before using it.
  auto env = [](const char* var, std::string& value) {
    const char* v = getenv(var);
    if (v == nullptr) return false;
    value = v;
    return true;
  };
  std::string v;
  c.path = device_path();

  if (!env("VCAM_CAPS", v)) v = "capture,readwrite,streaming";
  if (!parse_caps(v, false, c.caps)) return bad("VCAM_CAPS", v);
  if (env("VCAM_DEVICE_CAPS", v)) {
    if (!parse_caps(v, true, c.device_caps)) return bad("VCAM_DEVICE_CAPS", v);
  } else {
    // Without its own variable, the device word repeats the capabilities word, which must be
    // parsed by now, less the DEVICE_CAPS bit.
    c.device_caps = c.caps & ~static_cast<uint32_t>(V4L2_CAP_DEVICE_CAPS);
  }

  if (!env("VCAM_FORMATS", v)) v = "RGBP,YUYV,GREY";
  // An empty value gives one empty part, which is refused, so the list has at least one entry.
  // device_state::reset() relies on that and starts with the first one.
  for (const std::string& f : split(v, ',')) {
    if (f.size() != 4 || format_of(fourcc_of(f.c_str())) == nullptr) return bad("VCAM_FORMATS", v);
    c.formats.push_back(fourcc_of(f.c_str()));
  }

  if (env("VCAM_SIZE", v)) {
    if (!parse_size(v, c.fixed_width, c.fixed_height)) return bad("VCAM_SIZE", v);
    c.fixed_size = true;
  }
  if (env("VCAM_MIN_SIZE", v) && !parse_size(v, c.min_width, c.min_height))
    return bad("VCAM_MIN_SIZE", v);
  if (env("VCAM_MAX_SIZE", v) && !parse_size(v, c.max_width, c.max_height))
    return bad("VCAM_MAX_SIZE", v);
  // Checked after both are read, since either may still be a default.
  if (c.min_width > c.max_width || c.min_height > c.max_height) {
    fprintf(stderr, "vcam: VCAM_MIN_SIZE is larger than VCAM_MAX_SIZE\n");
    return false;
  }

  uint64_t n = 0;
  if (env("VCAM_PAD", v)) {
    if (!parse_u64(v, 65536, n)) return bad("VCAM_PAD", v);
    c.pad = static_cast<uint32_t>(n);
  }
  if (env("VCAM_ZERO_LAYOUT", v)) {
    if (v != "0" && v != "1") return bad("VCAM_ZERO_LAYOUT", v);
    c.zero_layout = v == "1";
  }
  if (env("VCAM_CROP", v) && !parse_size(v, c.crop_width, c.crop_height))
    return bad("VCAM_CROP", v);
  if (env("VCAM_MMAP_COUNT", v)) {
    // The bound equals max_buffers in buffers.cpp, as reqbufs() does not cap a configured count. 0
    // is allowed and makes the request yield no buffers.
    if (!parse_u64(v, 32, n)) return bad("VCAM_MMAP_COUNT", v);
    c.mmap_count = static_cast<int64_t>(n);
  }
  if (env("VCAM_USERPTR_COUNT", v)) {
    if (!parse_u64(v, 32, n)) return bad("VCAM_USERPTR_COUNT", v);
    c.userptr_count = static_cast<int64_t>(n);
  }

  if (env("VCAM_FAIL", v)) {
    c.fail_text = v;
    if (!v.empty()) {
      for (const std::string& entry : split(v, ',')) {
        // An entry is NAME:ERROR with an optional @N or @N+. "read:EIO@3" sets from and to to 3;
        // "read:EIO@3+" sets from to 3 and to to 0, which marks an open end. Without '@' the rule
        // keeps its default range.
        size_t colon = entry.find(':');
        if (colon == std::string::npos) return bad("VCAM_FAIL", v);
        fault_rule r;
        r.name = entry.substr(0, colon);
        std::string rest = entry.substr(colon + 1);
        size_t at = rest.find('@');
        std::string err = rest.substr(0, at);
        r.error = parse_errno(err);
        if (!known_fault_name(r.name) || r.error == 0) return bad("VCAM_FAIL", v);
        if (at != std::string::npos) {
          std::string count = rest.substr(at + 1);
          bool onwards = !count.empty() && count.back() == '+';
          if (onwards) count.pop_back();
          if (!parse_u64(count, UINT64_MAX, n) || n == 0) return bad("VCAM_FAIL", v);
          r.from = n;
          r.to = onwards ? 0 : n;
        }
        c.faults.push_back(r);
      }
    }
  }

  if (env("VCAM_FPS", v)) {
    if (v == "max") {
      // A period of 0 stands for no pacing, so an interval of 1/1000 is set for reporting.
      c.period_ns = 0;
      c.interval_num = 1;
      c.interval_den = 1000;
    } else if (!parse_rate(v, c.interval_num, c.interval_den)) {
      return bad("VCAM_FPS", v);
    } else {
      // 25 frames a second gives 40000000 ns, and 29.97 gives 33366667 ns after rounding.
      c.period_ns = std::llround(1e9 * c.interval_num / c.interval_den);
    }
  }
  if (env("VCAM_SILENCE", v)) {
    // The form is COUNT:MILLISECONDS, with the time limited to one day; "10:5000" sets
    // silence_after to 10 and silence_ms to 5000.
    size_t colon = v.find(':');
    uint64_t ms = 0;
    if (colon == std::string::npos || !parse_u64(v.substr(0, colon), UINT32_MAX, n) ||
        !parse_u64(v.substr(colon + 1), 86400000, ms))
      return bad("VCAM_SILENCE", v);
    c.silence = true;
    c.silence_after = n;
    c.silence_ms = static_cast<int64_t>(ms);
  }
  struct {
    const char* var;
    uint64_t* field;
  } counters[] = {{"VCAM_SPURIOUS", &c.spurious},
                  {"VCAM_BAD_INDEX", &c.bad_index},
                  {"VCAM_BAD_USERPTR", &c.bad_userptr}};
  for (auto& k : counters) {
    // The number is stored straight into the config field. 0 is refused, as these count from 1.
    if (env(k.var, v) && (!parse_u64(v, UINT64_MAX, *k.field) || *k.field == 0))
      return bad(k.var, v);
  }
  if (env("VCAM_PATTERN", v)) {
    if (v != "bars" && v != "scene") return bad("VCAM_PATTERN", v);
    c.scene = v == "scene";
  }
  if (env("VCAM_MJPEG_QUALITY", v)) {
    if (!parse_u64(v, 100, n) || n == 0) return bad("VCAM_MJPEG_QUALITY", v);
    c.mjpeg_quality = static_cast<int>(n);
  }
  if (env("VCAM_MJPEG_DHT", v)) {
    if (v != "0" && v != "1") return bad("VCAM_MJPEG_DHT", v);
    c.mjpeg_dht = v == "1";
  }
  if (env("VCAM_MJPEG_PAD", v)) {
    if (!parse_u64(v, 65536, n)) return bad("VCAM_MJPEG_PAD", v);
    c.mjpeg_pad = static_cast<uint32_t>(n);
  }
  if (env("VCAM_MJPEG_BAD", v) && !v.empty()) {
    const std::pair<const char*, mjpeg_fault> kinds[] = {{"truncated", mjpeg_fault::truncated},
                                                         {"no-eoi", mjpeg_fault::no_eoi},
                                                         {"not-jpeg", mjpeg_fault::not_jpeg},
                                                         {"zero", mjpeg_fault::zero},
                                                         {"overflow", mjpeg_fault::overflow}};
    for (const std::string& entry : split(v, ',')) {
      size_t colon = entry.find(':');
      // Frames count from 1, so 0 is refused. The same frame may be listed twice; frame_maker then
      // uses the last entry.
      if (colon == std::string::npos || !parse_u64(entry.substr(0, colon), UINT32_MAX, n) || n == 0)
        return bad("VCAM_MJPEG_BAD", v);
      const std::string kind = entry.substr(colon + 1);
      bool known = false;
      for (const auto& [name, fault] : kinds) {
        if (kind != name) continue;
        c.mjpeg_bad.emplace_back(n, fault);
        known = true;
      }
      if (!known) return bad("VCAM_MJPEG_BAD", v);
    }
  }
  if (env("VCAM_TRACE", v)) c.trace = v;
  if (env("VCAM_STAMP", v)) c.stamp = v;

  out = std::move(c);
  return true;
}

namespace {

// Absolute form of `path` (relative to `dir`), with ".", ".." and repeated
// slashes resolved lexically.
std::string normalise(const std::string& dir, const std::string& path) {
  std::string full = (!path.empty() && path[0] == '/') ? path : dir + "/" + path;
  std::vector<std::string> parts;
  for (const std::string& p : split(full, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string directory_of(int dirfd) {
  char buf[4096];
  if (dirfd == AT_FDCWD) {
    if (getcwd(buf, sizeof buf) == nullptr) return "/";
    return buf;
  }
  // The /proc link names the directory behind the descriptor. readlink() adds no terminator, so
  // the text is built from its length. Failures fall back to "/".
  std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "/";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool is_device_path(int dirfd, const char* path, bool follow) {
  if (path == nullptr || *path == '\0') return false;
  std::string dir = path[0] == '/' ? std::string("/") : directory_of(dirfd);
  std::string target = normalise("/", device_path());
  std::string p = normalise(dir, path);
  // Follow symbolic links by hand: the device node need not exist, so
  // realpath() cannot be used.
  for (int hops = 0; hops < 40; ++hops) {
    if (p == target) return true;
    if (!follow) return false;
    char buf[4096];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    std::string link(buf, static_cast<size_t>(n));
    p = normalise(p.substr(0, p.rfind('/')), link);
  }
  return false;
}

}  // namespace vcam
