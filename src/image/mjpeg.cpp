#include "image/mjpeg.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errno_exit.h"
#include "common/settings.h"

namespace {

constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kSOI = 0xD8;
constexpr uint8_t kEOI = 0xD9;
constexpr uint8_t kSOS = 0xDA;
constexpr uint8_t kDHT = 0xC4;
constexpr uint8_t kTEM = 0x01;

bool isRestart(uint8_t code) { return code >= 0xD0 && code <= 0xD7; }

// Sixteen bytes in one vector register: SSE2 and NEON, which every target
// of ours has, compare them all at once.
using bytes16 = uint8_t __attribute__((vector_size(16)));

// Where the byte walk of entropy-coded data from pos could first stop: past
// every 16-byte block whose 0xFF bytes are all stuffed zeros (FF 00), as
// nearly all of them are (a 1080p frame has thousands, and a few restart
// markers). A block's last byte is judged by the byte after it, so blocks
// are taken while more than 16 bytes remain; the rest is left to the walk.
// Four blocks go at a time while they can, for the loads to overlap.
size_t pastStuffedData(const uint8_t* data, size_t pos, size_t length) {
  bytes16 ff;
  std::memset(&ff, kMarker, sizeof ff);
  const bytes16 zero{};
  const auto stopsIn = [&](size_t at) {
    bytes16 here, next;
    std::memcpy(&here, data + at, sizeof here);
    std::memcpy(&next, data + at + 1, sizeof next);
    return (here == ff) & (next != zero);
  };
  const auto any = [](const auto& stops) {
    uint64_t halves[2];
    static_assert(sizeof halves == sizeof stops);
    std::memcpy(halves, &stops, sizeof halves);
    return (halves[0] | halves[1]) != 0;
  };
  constexpr size_t kBlock = sizeof(bytes16);
  for (; length - pos > 4 * kBlock; pos += 4 * kBlock)
    if (any(stopsIn(pos) | stopsIn(pos + kBlock) | stopsIn(pos + 2 * kBlock) |
            stopsIn(pos + 3 * kBlock)))
      break;
  for (; length - pos > kBlock; pos += kBlock)
    if (any(stopsIn(pos))) break;
  return pos;
}

mjpeg_frame refuse(const char* problem) {
  mjpeg_frame f;
  f.problem = problem;
  return f;
}

// ITU-T T.81 Annex K, tables K.3 to K.6: for each, the number of codes of
// each length from 1 to 16 bits, then the symbols in order of their codes.
// One DHT segment: class/identifier, the 16 counts and the symbols of each.
constexpr uint8_t kHuffmanSegment[] = {
    0xFF,
    0xC4,
    0x01,
    0xA2,  // DHT, length 418
    // Table K.3: luminance DC differences (class 0, table 0).
    0x00,
    0,
    1,
    5,
    1,
    1,
    1,
    1,
    1,
    1,
    0,
    0,
    0,
    0,
    0,
    0,
    0,  //
    0,
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8,
    9,
    10,
    11,
    // Table K.4: chrominance DC differences (class 0, table 1).
    0x01,
    0,
    3,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    0,
    0,
    0,
    0,
    0,  //
    0,
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8,
    9,
    10,
    11,
    // Table K.5: luminance AC coefficients (class 1, table 0), 162 symbols.
    0x10,
    0,
    2,
    1,
    3,
    3,
    2,
    4,
    3,
    5,
    5,
    4,
    4,
    0,
    0,
    1,
    0x7D,  //
    0x01,
    0x02,
    0x03,
    0x00,
    0x04,
    0x11,
    0x05,
    0x12,
    0x21,
    0x31,
    0x41,
    0x06,
    0x13,
    0x51,
    0x61,
    0x07,
    0x22,
    0x71,
    0x14,
    0x32,
    0x81,
    0x91,
    0xA1,
    0x08,
    0x23,
    0x42,
    0xB1,
    0xC1,
    0x15,
    0x52,
    0xD1,
    0xF0,
    0x24,
    0x33,
    0x62,
    0x72,
    0x82,
    0x09,
    0x0A,
    0x16,
    0x17,
    0x18,
    0x19,
    0x1A,
    0x25,
    0x26,
    0x27,
    0x28,
    0x29,
    0x2A,
    0x34,
    0x35,
    0x36,
    0x37,
    0x38,
    0x39,
    0x3A,
    0x43,
    0x44,
    0x45,
    0x46,
    0x47,
    0x48,
    0x49,
    0x4A,
    0x53,
    0x54,
    0x55,
    0x56,
    0x57,
    0x58,
    0x59,
    0x5A,
    0x63,
    0x64,
    0x65,
    0x66,
    0x67,
    0x68,
    0x69,
    0x6A,
    0x73,
    0x74,
    0x75,
    0x76,
    0x77,
    0x78,
    0x79,
    0x7A,
    0x83,
    0x84,
    0x85,
    0x86,
    0x87,
    0x88,
    0x89,
    0x8A,
    0x92,
    0x93,
    0x94,
    0x95,
    0x96,
    0x97,
    0x98,
    0x99,
    0x9A,
    0xA2,
    0xA3,
    0xA4,
    0xA5,
    0xA6,
    0xA7,
    0xA8,
    0xA9,
    0xAA,
    0xB2,
    0xB3,
    0xB4,
    0xB5,
    0xB6,
    0xB7,
    0xB8,
    0xB9,
    0xBA,
    0xC2,
    0xC3,
    0xC4,
    0xC5,
    0xC6,
    0xC7,
    0xC8,
    0xC9,
    0xCA,
    0xD2,
    0xD3,
    0xD4,
    0xD5,
    0xD6,
    0xD7,
    0xD8,
    0xD9,
    0xDA,
    0xE1,
    0xE2,
    0xE3,
    0xE4,
    0xE5,
    0xE6,
    0xE7,
    0xE8,
    0xE9,
    0xEA,
    0xF1,
    0xF2,
    0xF3,
    0xF4,
    0xF5,
    0xF6,
    0xF7,
    0xF8,
    0xF9,
    0xFA,
    // Table K.6: chrominance AC coefficients (class 1, table 1), 162 symbols.
    0x11,
    0,
    2,
    1,
    2,
    4,
    4,
    3,
    4,
    7,
    5,
    4,
    4,
    0,
    1,
    2,
    0x77,  //
    0x00,
    0x01,
    0x02,
    0x03,
    0x11,
    0x04,
    0x05,
    0x21,
    0x31,
    0x06,
    0x12,
    0x41,
    0x51,
    0x07,
    0x61,
    0x71,
    0x13,
    0x22,
    0x32,
    0x81,
    0x08,
    0x14,
    0x42,
    0x91,
    0xA1,
    0xB1,
    0xC1,
    0x09,
    0x23,
    0x33,
    0x52,
    0xF0,
    0x15,
    0x62,
    0x72,
    0xD1,
    0x0A,
    0x16,
    0x24,
    0x34,
    0xE1,
    0x25,
    0xF1,
    0x17,
    0x18,
    0x19,
    0x1A,
    0x26,
    0x27,
    0x28,
    0x29,
    0x2A,
    0x35,
    0x36,
    0x37,
    0x38,
    0x39,
    0x3A,
    0x43,
    0x44,
    0x45,
    0x46,
    0x47,
    0x48,
    0x49,
    0x4A,
    0x53,
    0x54,
    0x55,
    0x56,
    0x57,
    0x58,
    0x59,
    0x5A,
    0x63,
    0x64,
    0x65,
    0x66,
    0x67,
    0x68,
    0x69,
    0x6A,
    0x73,
    0x74,
    0x75,
    0x76,
    0x77,
    0x78,
    0x79,
    0x7A,
    0x82,
    0x83,
    0x84,
    0x85,
    0x86,
    0x87,
    0x88,
    0x89,
    0x8A,
    0x92,
    0x93,
    0x94,
    0x95,
    0x96,
    0x97,
    0x98,
    0x99,
    0x9A,
    0xA2,
    0xA3,
    0xA4,
    0xA5,
    0xA6,
    0xA7,
    0xA8,
    0xA9,
    0xAA,
    0xB2,
    0xB3,
    0xB4,
    0xB5,
    0xB6,
    0xB7,
    0xB8,
    0xB9,
    0xBA,
    0xC2,
    0xC3,
    0xC4,
    0xC5,
    0xC6,
    0xC7,
    0xC8,
    0xC9,
    0xCA,
    0xD2,
    0xD3,
    0xD4,
    0xD5,
    0xD6,
    0xD7,
    0xD8,
    0xD9,
    0xDA,
    0xE2,
    0xE3,
    0xE4,
    0xE5,
    0xE6,
    0xE7,
    0xE8,
    0xE9,
    0xEA,
    0xF2,
    0xF3,
    0xF4,
    0xF5,
    0xF6,
    0xF7,
    0xF8,
    0xF9,
    0xFA,
};
static_assert(sizeof kHuffmanSegment == 2 + 0x01A2, "the DHT length field counts itself");

}  // namespace

const uint8_t* standardHuffmanTables(size_t& length) {
  length = sizeof kHuffmanSegment;
  return kHuffmanSegment;
}

mjpeg_frame mjpegCheck(const uint8_t* data, size_t length) {
  if (length == 0) return refuse("is empty");
  if (length < 2 || data[0] != kMarker || data[1] != kSOI) return refuse("does not start with SOI");
  mjpeg_frame f;
  size_t pos = 2;
  bool scanned = false;
  for (;;) {
    // A marker, possibly after fill bytes (FF FF ...).
    if (pos >= length) return refuse("ends before its end marker");
    if (data[pos] != kMarker) return refuse("has bytes outside its marker segments");
    while (pos + 1 < length && data[pos + 1] == kMarker) ++pos;
    if (pos + 1 >= length) return refuse("ends before its end marker");
    const uint8_t code = data[pos + 1];
    const size_t marker_at = pos;
    pos += 2;
    if (code == kEOI) break;
    if (code == kSOI) return refuse("has a second SOI");
    if (code == kTEM || isRestart(code)) continue;  // markers without a length
    if (pos + 2 > length) return refuse("ends before its end marker");
    const size_t segment = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    if (segment < 2) return refuse("has a marker segment shorter than its length field");
    if (segment > length - pos) return refuse("ends before its end marker");
    if (code == kDHT && !scanned) f.has_tables = true;
    pos += segment;
    if (code != kSOS) continue;
    if (!scanned) f.first_scan = marker_at;
    scanned = true;
    // Entropy-coded data runs to the next marker that is neither a stuffed
    // zero nor a restart marker.
    for (;;) {
      pos = pastStuffedData(data, pos, length);
      while (pos < length && data[pos] != kMarker) ++pos;
      if (pos + 1 >= length) return refuse("ends before its end marker");
      const uint8_t next = data[pos + 1];
      if (next == 0x00 || isRestart(next)) {
        pos += 2;
      } else if (next == kMarker) {
        ++pos;  // fill byte; the marker follows
        if (pos + 1 < length && data[pos + 1] != kMarker && data[pos + 1] != 0x00 &&
            !isRestart(data[pos + 1]))
          break;
      } else {
        break;
      }
    }
  }
  if (!scanned) return refuse("has no scan");
  // All padding bytes are zero when the first is and each equals the next;
  // memcmp compares the padding with itself shifted by one, many at a time.
  const size_t padding = length - pos;
  if (padding > 0 &&
      (data[pos] != 0x00 || std::memcmp(data + pos, data + pos + 1, padding - 1) != 0))
    return refuse("has bytes other than padding after its end marker");
  f.whole = true;
  f.length = pos;
  return f;
}

void mjpegWrite(const uint8_t* data, const mjpeg_frame& frame) {
  // The frame goes to the file straight from the capture buffer, in one
  // writev of its parts: a stdio stream would copy its last few kilobytes
  // through a buffer of its own and write them in a call of their own.
  const int fd = open(settings.jpegFilename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) errno_exit("jpeg");
  iovec parts[3];
  int count = 0;
  const auto part = [&](const uint8_t* bytes, size_t size) {
    parts[count++] = {const_cast<uint8_t*>(bytes), size};
  };
  if (frame.has_tables) {
    part(data, frame.length);
  } else {
    part(data, frame.first_scan);
    part(kHuffmanSegment, sizeof kHuffmanSegment);
    part(data + frame.first_scan, frame.length - frame.first_scan);
  }
  // A short file would be sent as if it were the frame.
  bool written = true;
  for (iovec* next = parts; count > 0;) {
    const ssize_t n = writev(fd, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      written = false;
      break;
    }
    // Past the parts that went out whole; the rest of a part cut short.
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  if (!written) {
    const int error = errno;
    close(fd);
    errno = error;
    errno_exit("jpeg");
  }
  if (close(fd) != 0) errno_exit("jpeg");
}
