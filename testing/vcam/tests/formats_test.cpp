// vcam's formats, pictures and Motion-JPEG frames, through the device as a
// program sees it (the process runs with libvcam.so preloaded): each format's
// layout and frame bytes, Motion-JPEG with and without DHT, its padding and
// faults, the scene and the latency stamp on both pictures.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "compliance.h"
#include "stamp.h"
#include "support/files.h"
#include "support/jpeg_probe.h"
#include "support/process.h"
#include "vcam_fixture.h"

namespace {

using vcam_tests::fourcc;
using vcam_tests::Vcam;

// --- the documented pictures (testing/vcam/README.md) ----------------------------------
// Written out from the README, not taken from vcam's sources.

struct colour {
  // Held as one 16-bit word; expected_bars stores the low byte first, so yellow's 0xffe0 becomes
  // e0 ff in memory.
  uint16_t rgb565;
  // grey is a value of its own and not a copy of y: yellow has y 209 but grey 235, so a GREY frame
  // cannot be checked against the Y plane.
  uint8_t y, u, v, grey, r, g, b;
};

// The index is the bar's number from the left, so the order matters: white, yellow, cyan, green,
// magenta, red, blue, black. Entries 0 and 7 also paint the frame counter in bar_colour.
const colour bar_table[8] = {
    {0xffff, 234, 128, 128, 254, 255, 255, 255}, {0xffe0, 209, 16, 146, 235, 255, 255, 0},
    {0x07ff, 168, 165, 16, 200, 0, 255, 255},    {0x07e0, 144, 54, 34, 181, 0, 255, 0},
    {0xf81f, 106, 201, 221, 72, 255, 0, 255},    {0xf800, 81, 90, 239, 54, 255, 0, 0},
    {0x001f, 40, 239, 109, 18, 0, 0, 255},       {0x0000, 16, 128, 128, 0, 0, 0, 0},
};

// Needs x < width: at x == width the bar index would be 8, one past the table.
const colour& bar_colour(uint32_t x, uint32_t y, uint32_t width, uint32_t sequence) {
  // The top left 32x8 pixels show the sequence number in binary, one column a bit, highest bit at
  // x = 0. A set bit is black, a clear one white: for sequence 1 only column 31 is black, and for
  // sequence 0 the field is all white.
  if (y < 8 && x < 32) return ((sequence >> (31 - x)) & 1) ? bar_table[7] : bar_table[0];
  // Multiplying before dividing keeps the bar edges right in integers: at width 640, x = 79 gives
  // 632 / 640 = 0 and x = 80 gives 1, so each bar is 80 pixels wide.
  return bar_table[x * 8 / width];
}

// Frame `sequence` of the bars as the README lays each format out in memory.
std::vector<uint8_t> expected_bars(uint32_t f, uint32_t w, uint32_t h, uint32_t bpl,
                                   uint32_t sequence, size_t size) {
  // Starting from zeros makes the padding after each row's pixels part of the expectation, since
  // the caller compares the whole buffer. size must cover every plane, as nothing below checks it.
  std::vector<uint8_t> out(size, 0);
  auto c = [&](uint32_t x, uint32_t y) -> const colour& { return bar_colour(x, y, w, sequence); };
  for (uint32_t y = 0; y < h; ++y) {
    // Rows are bpl bytes apart, not width times pixel size, so with VCAM_PAD set the picture bytes
    // stop short of the next row.
    uint8_t* row = out.data() + static_cast<size_t>(y) * bpl;
    for (uint32_t x = 0; x < w; ++x) {
      const colour& p = c(x, y);
      // Clearing the lowest bit gives pixels 80 and 81 the same chroma source, pixel 80; the even
      // pixel of a pair then stores its U and the odd one its V.
      const colour& pair = c(x & ~1u, y);  // 4:2:2 chroma: the pair's even pixel
      if (f == fourcc("RGBP")) {
        row[2 * x] = p.rgb565 & 0xff;
        row[2 * x + 1] = p.rgb565 >> 8;
      } else if (f == fourcc("YUYV")) {
        row[2 * x] = p.y;
        row[2 * x + 1] = (x & 1) ? pair.v : pair.u;
      } else if (f == fourcc("UYVY")) {
        row[2 * x] = (x & 1) ? pair.v : pair.u;
        row[2 * x + 1] = p.y;
      } else if (f == fourcc("GREY")) {
        row[x] = p.grey;
      } else if (f == fourcc("RGB3") || f == fourcc("BGR3")) {
        const bool rgb = f == fourcc("RGB3");
        row[3 * x] = rgb ? p.r : p.b;
        row[3 * x + 1] = p.g;
        row[3 * x + 2] = rgb ? p.b : p.r;
      } else {
        row[x] = p.y;  // NV12, YU12: the Y plane
      }
    }
  }
  // 4:2:0 chroma: the sample of 2x2 pixels is that of the top-left one.
  uint8_t* chroma = out.data() + static_cast<size_t>(bpl) * h;
  // In formats without a separate chroma plane this loop runs but writes nothing, because neither
  // branch below matches.
  for (uint32_t cy = 0; cy < h / 2; ++cy) {
    for (uint32_t cx = 0; cx < w / 2; ++cx) {
      const colour& p = c(2 * cx, 2 * cy);
      if (f == fourcc("NV12")) {
        // A CbCr row holds w / 2 pairs of two bytes, as many as a Y row, so it keeps the full bpl
        // as its stride.
        chroma[static_cast<size_t>(cy) * bpl + 2 * cx] = p.u;
        chroma[static_cast<size_t>(cy) * bpl + 2 * cx + 1] = p.v;
      } else if (f == fourcc("YU12")) {
        // Padding is halved along with the row. With 64 bytes of padding at 640x480, bpl is 704,
        // so stride is 352 and a plane 352 * 240 = 84480 bytes; 704 * 480 plus two planes gives
        // the 506880 of the layout test.
        const size_t stride = bpl / 2, plane = stride * (h / 2);
        chroma[cy * stride + cx] = p.u;
        chroma[plane + cy * stride + cx] = p.v;
      }
    }
  }
  return out;
}

// --- capturing -----------------------------------------------------------------------------

struct frame {
  std::vector<uint8_t> bytes;  // the first min(bytesused, length) bytes of the buffer
  // Kept just as the device reported them, so a test can see a bytesused larger than length, which
  // bytes alone cannot show.
  uint32_t bytesused = 0, length = 0, sequence = 0;
};

// Shared by the tests below: they set the VCAM_ variables first, then call capture, which returns
// copies of the frames that stay valid after the device is closed, and leaves the format of that
// open in granted.
class VcamFormats : public Vcam {
 protected:
  // Opens the device and sets the format; the granted one is in `granted`.
  int open_with(uint32_t f, uint32_t w, uint32_t h) {
    const int fd = open_device();
    // A failed EXPECT does not stop the test, so callers still have to look at the returned
    // descriptor.
    EXPECT_GE(fd, 0);
    granted = set_format(fd, w, h, f).fmt.pix;
    return fd;
  }

  // `n` frames through `memory` (MMAP or USERPTR) buffers, VCAM_FPS=max.
  // USERPTR buffers are `user_extra` bytes longer than sizeimage.
  std::vector<frame> capture(uint32_t f, uint32_t w, uint32_t h, uint32_t n,
                             uint32_t memory = V4L2_MEMORY_MMAP, uint32_t user_extra = 0) {
    setenv("VCAM_FPS", "max", 1);
    const int fd = open_with(f, w, h);
    std::vector<frame> frames;
    // An empty result is how a failed open reaches the test, which is why callers assert the
    // number of frames before indexing.
    if (fd < 0) return frames;
    // Buffer index to address: the index that dequeue returns selects the entry, so addresses are
    // pushed in index order for both kinds of memory.
    std::vector<uint8_t*> memory_of;
    // Owns the USERPTR memory. It lives at function scope because the device holds these addresses
    // until close_device below.
    std::vector<std::vector<uint8_t>> user;
    const uint32_t count = 3;
    if (memory == V4L2_MEMORY_MMAP) {
      for (const mapped& m : start_mmap(fd, count)) memory_of.push_back(m.address);
    } else {
      EXPECT_EQ(request_buffers(fd, V4L2_MEMORY_USERPTR, count), 0);
      // All buffers get their final size here, before any address is handed out; resizing one
      // later could move it away from the pointer that was queued.
      user.assign(count, std::vector<uint8_t>(granted.sizeimage + user_extra));
      for (uint32_t i = 0; i < count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_USERPTR;
        b.index = i;
        b.m.userptr = reinterpret_cast<unsigned long>(user[i].data());
        b.length = granted.sizeimage + user_extra;
        EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
        memory_of.push_back(user[i].data());
      }
      // Streaming starts after all the buffers are queued.
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      EXPECT_EQ(xioctl(fd, VIDIOC_STREAMON, &type), 0);
    }
    // Each pass dequeues, copies and queues again, so n may be larger than the three buffers.
    for (uint32_t i = 0; i < n; ++i) {
      v4l2_buffer b;
      EXPECT_EQ(dequeue(fd, memory, b), 0);
      // A failed dequeue is only recorded, so the index is checked before it selects memory.
      // Leaving early returns fewer frames than asked for, which the caller's size assertion
      // reports.
      if (b.index >= memory_of.size()) break;
      frame fr;
      fr.bytesused = b.bytesused;
      fr.length = b.length;
      fr.sequence = b.sequence;
      const uint8_t* data = memory_of[b.index];
      // The copy is cut at length because the overflow fault reports length + 1 bytes, and reading
      // that many would run past the buffer. It has to come before the QBUF below, which gives the
      // buffer back to the device.
      fr.bytes.assign(data, data + std::min(b.bytesused, b.length));
      frames.push_back(std::move(fr));
      // Queues the same v4l2_buffer that dequeue filled in, so index, memory type and, for
      // USERPTR, the pointer and length come from there.
      EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    close_device(fd);
    return frames;
  }

  // Overwritten by each open_with, so after several captures it describes the last one. Read it
  // after capture, not before.
  v4l2_pix_format granted{};
};

// Walks the segment headers from offset 2, past the two bytes of the start marker. It answers
// false when a header does not begin with ff or fewer than four bytes are left.
bool has_marker(const std::vector<uint8_t>& jpeg, uint8_t marker) {
  // The segments before the scan: FF xx LL LL ...
  for (size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xff;) {
    if (jpeg[at + 1] == marker) return true;
    // 0xda starts the scan. What follows it is entropy-coded data without segment lengths, so the
    // walk cannot go on.
    if (jpeg[at + 1] == 0xda) return false;
    // The big-endian length counts its own two bytes but not the two of the marker, hence the
    // extra 2. An APP0 at offset 2 with length 0x0010 leads to offset 2 + 2 + 16 = 20.
    at += 2 + (static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3]);
  }
  return false;
}

// end is the offset just past the last byte to look at and must not exceed jpeg.size(). Fewer than
// two bytes count as no end marker, which covers an empty frame.
bool ends_with_eoi(const std::vector<uint8_t>& jpeg, size_t end) {
  return end >= 2 && jpeg[end - 2] == 0xff && jpeg[end - 1] == 0xd9;
}

// --- layout ------------------------------------------------------------------------------

TEST_F(VcamFormats, EachFormatHasTheLayoutOfADriver) {
  // The expected numbers follow from the granted size, not the requested one. RGB3 at 641x480 with
  // 3 bytes of padding has rows of 641 * 3 + 3 = 1926 bytes and 1926 * 480 = 924480 in all; MJPG
  // at 65x49 is granted 64x48, whose YUYV size of 6144 is under the minimum, so 65536 applies.
  struct {
    const char* format;
    uint32_t width, height, pad;
    uint32_t want_width, want_height, bytesperline, sizeimage;
  } cases[] = {
      {"RGBP", 640, 480, 0, 640, 480, 1280, 614400},
      {"YUYV", 641, 480, 0, 640, 480, 1280, 614400},
      {"GREY", 641, 481, 0, 641, 481, 641, 308321},
      {"UYVY", 321, 240, 0, 320, 240, 640, 153600},
      {"UYVY", 320, 240, 6, 320, 240, 646, 155040},
      // 4:2:0: even sizes; NV12's CbCr rows are as wide as Y's, YU12's Cb
      // and Cr rows half as wide, and padding follows suit.
      {"NV12", 640, 480, 0, 640, 480, 640, 460800},
      {"NV12", 641, 481, 0, 640, 480, 640, 460800},
      {"NV12", 640, 480, 64, 640, 480, 704, 506880},
      {"YU12", 640, 480, 0, 640, 480, 640, 460800},
      {"YU12", 321, 241, 0, 320, 240, 320, 115200},
      {"YU12", 640, 480, 64, 640, 480, 704, 506880},
      {"RGB3", 640, 480, 0, 640, 480, 1920, 921600},
      {"RGB3", 641, 480, 3, 641, 480, 1926, 924480},
      {"BGR3", 640, 480, 0, 640, 480, 1920, 921600},
      // Motion-JPEG: no rows; sizeimage a fixed bound (the YUYV size, at
      // least 64 KiB), padding does not apply.
      {"MJPG", 640, 480, 0, 640, 480, 0, 614400},
      {"MJPG", 1920, 1080, 64, 1920, 1080, 0, 4147200},
      {"MJPG", 65, 49, 0, 64, 48, 0, 65536},
  };
  setenv("VCAM_FORMATS", "RGBP,YUYV,GREY,MJPG,UYVY,NV12,YU12,RGB3,BGR3", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height) + " pad " + std::to_string(c.pad));
    // Padding differs from case to case, so it is set before the open and each case gets a device
    // of its own.
    setenv("VCAM_PAD", std::to_string(c.pad).c_str(), 1);
    const int fd = open_with(fourcc(c.format), c.width, c.height);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(granted.pixelformat, fourcc(c.format));
    EXPECT_EQ(granted.width, c.want_width);
    EXPECT_EQ(granted.height, c.want_height);
    EXPECT_EQ(granted.bytesperline, c.bytesperline);
    EXPECT_EQ(granted.sizeimage, c.sizeimage);
    // G_FMT is asked separately, so that the granted format is shown to be stored and not just
    // returned by S_FMT.
    v4l2_format g{};
    g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(fd, VIDIOC_G_FMT, &g), 0);
    EXPECT_EQ(g.fmt.pix.sizeimage, c.sizeimage);
    close_device(fd);
  }
}

TEST_F(VcamFormats, EnumerationNamesEachFormatAndMarksMotionJpegCompressed) {
  struct {
    const char* format;
    const char* description;
    uint32_t flags;
    // The steps by which a size may grow: 2 across where two pixels share chroma, 2 both ways for
    // 4:2:0 and Motion-JPEG.
    uint32_t width_step, height_step;
  } cases[] = {
      {"MJPG", "Motion-JPEG", V4L2_FMT_FLAG_COMPRESSED, 2, 2},
      {"RGBP", "16-bit RGB 5-6-5", 0, 1, 1},
      {"YUYV", "YUYV 4:2:2", 0, 2, 1},
      {"GREY", "8-bit Greyscale", 0, 1, 1},
      {"UYVY", "UYVY 4:2:2", 0, 2, 1},
      {"NV12", "Y/CbCr 4:2:0", 0, 2, 2},
      {"YU12", "Planar YUV 4:2:0", 0, 2, 2},
      {"RGB3", "24-bit RGB 8-8-8", 0, 1, 1},
      {"BGR3", "24-bit BGR 8-8-8", 0, 1, 1},
  };
  std::string list;
  // The list is built from the table, so the device is expected to enumerate the formats in the
  // order VCAM_FORMATS names them.
  for (const auto& c : cases) list += std::string(list.empty() ? "" : ",") + c.format;
  setenv("VCAM_FORMATS", list.c_str(), 1);
  const int fd = open_device();
  ASSERT_GE(fd, 0);
  uint32_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    v4l2_fmtdesc d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    d.index = index++;
    ASSERT_EQ(xioctl(fd, VIDIOC_ENUM_FMT, &d), 0);
    EXPECT_EQ(d.pixelformat, fourcc(c.format));
    EXPECT_STREQ(reinterpret_cast<const char*>(d.description), c.description);
    EXPECT_EQ(d.flags, c.flags);
    v4l2_frmsizeenum s{};
    s.pixel_format = fourcc(c.format);
    ASSERT_EQ(xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s), 0);
    // Without VCAM_SIZE the answer is read through the stepwise member of the union; the
    // fixed-size half below reads the discrete member instead.
    EXPECT_EQ(s.stepwise.step_width, c.width_step);
    EXPECT_EQ(s.stepwise.step_height, c.height_step);
  }
  // A fixed size is listed as S_FMT grants it in each format.
  close_device(fd);
  setenv("VCAM_SIZE", "321x241", 1);
  const int fixed = open_device();
  ASSERT_GE(fixed, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " VCAM_SIZE=321x241");
    v4l2_frmsizeenum s{};
    s.pixel_format = fourcc(c.format);
    ASSERT_EQ(xioctl(fixed, VIDIOC_ENUM_FRAMESIZES, &s), 0);
    EXPECT_EQ(s.type, static_cast<uint32_t>(V4L2_FRMSIZE_TYPE_DISCRETE));
    // Integer division rounds down to a whole step: 321 / 2 * 2 = 320, while a step of 1 keeps
    // 321. YUYV is thus listed as 320x241 and NV12 as 320x240.
    EXPECT_EQ(s.discrete.width, 321 / c.width_step * c.width_step);
    EXPECT_EQ(s.discrete.height, 241 / c.height_step * c.height_step);
    v4l2_frmivalenum i{};
    i.pixel_format = s.pixel_format;
    i.width = s.discrete.width;
    i.height = s.discrete.height;
    // Asked with the rounded size just listed, which has to be one the device accepts for frame
    // intervals.
    EXPECT_EQ(xioctl(fixed, VIDIOC_ENUM_FRAMEINTERVALS, &i), 0);
  }
  v4l2_fmtdesc past{};
  past.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // index was raised once for each case and is now 9, one past the last format. EINVAL there is
  // how a program learns that the enumeration has ended; xioctl hands back the error number
  // itself.
  past.index = index;
  EXPECT_EQ(xioctl(fixed, VIDIOC_ENUM_FMT, &past), EINVAL);
}

// --- the bars in every raw format --------------------------------------------------------

struct raw_case {
  const char* format;
  uint32_t pad;
  // Row 100 of frame 0, at bar 1 (yellow): the bytes of pixels 80 and 81 in
  // the first plane, then those of their chroma sample in a 4:2:0 format
  // (NV12: CbCr; YU12: Cb, Cr), as vivid gives them.
  std::vector<uint8_t> yellow;
};

// googletest finds this by argument type and uses it to name the parameter in failure messages, in
// place of a dump of the struct's bytes.
void PrintTo(const raw_case& c, std::ostream* os) { *os << c.format << " pad " << c.pad; }

// VcamFormats is already a test fixture, so the parameter comes in through WithParamInterface
// instead of TestWithParam, which would bring a second Test base.
class VcamRawBars : public VcamFormats, public ::testing::WithParamInterface<raw_case> {};

TEST_P(VcamRawBars, FramesAreTheDocumentedBars) {
  const raw_case& c = GetParam();
  setenv("VCAM_FORMATS", c.format, 1);
  setenv("VCAM_PAD", std::to_string(c.pad).c_str(), 1);
  const std::vector<frame> frames = capture(fourcc(c.format), 640, 480, 3);
  ASSERT_EQ(frames.size(), 3u);
  // granted is valid only now, after capture has opened the device and set the format.
  const uint32_t f = fourcc(c.format), bpl = granted.bytesperline;
  for (const frame& fr : frames) {
    SCOPED_TRACE("frame " + std::to_string(fr.sequence));
    EXPECT_EQ(fr.bytesused, granted.sizeimage);
    // Fatal, because the comparison below indexes fr.bytes up to this size.
    ASSERT_EQ(fr.bytes.size(), granted.sizeimage);
    // The picture is built for the sequence number the device reported, not for the loop's
    // position, so a skipped number alone does not make the bytes differ.
    const std::vector<uint8_t> want = expected_bars(f, 640, 480, bpl, fr.sequence, fr.bytes.size());
    // Looking for the first differing byte gives an offset to work from; comparing the vectors
    // directly would print hundreds of thousands of values on failure.
    size_t first = 0;
    while (first < want.size() && fr.bytes[first] == want[first]) ++first;
    EXPECT_EQ(first, want.size()) << "first difference at byte " << first;
  }
  // The literal bytes, for one place in the frame.
  const std::vector<uint8_t>& b = frames[0].bytes;
  // Bytes of one pixel within the first plane only, so the 4:2:0 formats count 1 for their Y
  // plane.
  const uint32_t bytes_per_pixel =
      f == fourcc("RGB3") || f == fourcc("BGR3")                          ? 3
      : f == fourcc("NV12") || f == fourcc("YU12") || f == fourcc("GREY") ? 1
                                                                          : 2;
  // Row 100 lies below the 8 rows of the counter, and pixel 80 is the first of bar 1. For unpadded
  // YUYV the slice starts at 100 * 1280 + 160 = 128160 and is four bytes long.
  std::vector<uint8_t> seen(b.begin() + 100 * bpl + 80 * bytes_per_pixel,
                            b.begin() + 100 * bpl + 82 * bytes_per_pixel);
  if (f == fourcc("NV12")) {
    // Chroma row 50 serves picture row 100. Pixel 80 is chroma sample 40, and at two bytes a
    // sample that is again byte 80 of the row.
    const size_t at = 480 * bpl + 50 * bpl + 80;
    seen.insert(seen.end(), b.begin() + at, b.begin() + at + 2);
  } else if (f == fourcc("YU12")) {
    // Here the rows are half as wide and a sample is one byte, so pixel 80 is byte 40 of its row.
    // The Cr sample sits one plane of 240 rows further on: at 640x480 unpadded, Cb is at 323240
    // and Cr at 400040.
    const size_t cb = 480 * bpl + 50 * (bpl / 2) + 40;
    seen.push_back(b[cb]);
    seen.push_back(b[cb + (bpl / 2) * 240]);
  }
  EXPECT_EQ(seen, c.yellow);
}

// These bytes are spelled out by hand so that a mistake shared by bar_table and expected_bars
// would still show. Padded cases repeat the unpadded values because padding comes after the pixels
// of a row.
INSTANTIATE_TEST_SUITE_P(
    EachFormat, VcamRawBars,
    ::testing::Values(
        raw_case{"RGBP", 0, {0xe0, 0xff, 0xe0, 0xff}}, raw_case{"YUYV", 0, {209, 16, 209, 146}},
        raw_case{"GREY", 0, {235, 235}}, raw_case{"UYVY", 0, {16, 209, 146, 209}},
        raw_case{"UYVY", 6, {16, 209, 146, 209}}, raw_case{"NV12", 0, {209, 209, 16, 146}},
        raw_case{"NV12", 64, {209, 209, 16, 146}}, raw_case{"YU12", 0, {209, 209, 16, 146}},
        raw_case{"YU12", 64, {209, 209, 16, 146}}, raw_case{"RGB3", 0, {255, 255, 0, 255, 255, 0}},
        raw_case{"RGB3", 3, {255, 255, 0, 255, 255, 0}},
        raw_case{"BGR3", 0, {0, 255, 255, 0, 255, 255}}),
    [](const ::testing::TestParamInfo<raw_case>& info) {
      // The padding is part of the name because test names must be unique and UYVY, NV12, YU12 and
      // RGB3 each appear twice.
      return std::string(info.param.format) + "_pad" + std::to_string(info.param.pad);
    });

// --- Motion-JPEG ------------------------------------------------------------------------------

struct mjpeg_case {
  bool dht;
  const char* pattern;
  uint32_t memory;
};

void PrintTo(const mjpeg_case& c, std::ostream* os) {
  *os << (c.dht ? "DHT " : "no DHT ") << c.pattern
      << (c.memory == V4L2_MEMORY_MMAP ? " mmap" : " userptr");
}

class VcamMotionJpeg : public VcamFormats, public ::testing::WithParamInterface<mjpeg_case> {};

// Every frame is a whole JPEG that libjpeg decodes without a warning, whose
// bytesused ends at its end marker; without DHT it carries no Huffman table and
// an AVI1 APP0 in place of JFIF, as many webcams send it.
TEST_P(VcamMotionJpeg, FramesDecodeWithOrWithoutHuffmanTables) {
  const mjpeg_case& c = GetParam();
  setenv("VCAM_FORMATS", "MJPG", 1);
  setenv("VCAM_PATTERN", c.pattern, 1);
  // With dht true the variable is left alone, so those cases also check that tables are sent by
  // default.
  if (!c.dht) setenv("VCAM_MJPEG_DHT", "0", 1);
  const std::vector<frame> frames = capture(fourcc("MJPG"), 640, 480, 5, c.memory);
  ASSERT_EQ(frames.size(), 5u);
  for (const frame& fr : frames) {
    SCOPED_TRACE("frame " + std::to_string(fr.sequence));
    const std::vector<uint8_t>& j = fr.bytes;
    // Fatal, because the header checks below read the first ten bytes.
    ASSERT_GT(fr.bytesused, 100u);
    // capture cuts bytes at length, so only with bytesused inside the buffer does j hold the whole
    // frame.
    ASSERT_LE(fr.bytesused, fr.length);
    ASSERT_EQ(j.size(), fr.bytesused);
    EXPECT_EQ(j[0], 0xff);
    EXPECT_EQ(j[1], 0xd8);
    EXPECT_TRUE(ends_with_eoi(j, j.size()));
    // 0xc4 is the DHT marker, looked for among the segments before the scan.
    EXPECT_EQ(has_marker(j, 0xc4), c.dht);
    // Both arrays start with the APP0 marker and a segment length of 16; the four letters after
    // that tell the two headers apart.
    const uint8_t avi1[] = {0xff, 0xe0, 0x00, 0x10, 'A', 'V', 'I', '1'};
    const uint8_t jfif[] = {0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
    EXPECT_EQ(memcmp(j.data() + 2, c.dht ? jfif : avi1, 8), 0);
    jpeg_probe_image image;
    std::string error;
    ASSERT_TRUE(jpegProbeDecode(j.data(), j.size(), image, &error)) << error;
    EXPECT_EQ(image.width, 640);
    EXPECT_EQ(image.height, 480);
    // The scene has no bars to measure, so for it the decode and the size are the check.
    if (std::string(c.pattern) == "bars") {
      const std::array<jpeg_probe_rgb, 8> bars = jpegProbeBars(image);
      for (int i = 0; i < 8; ++i) {
        const colour& want = bar_table[i];
        // JPEG is lossy, so each bar may be off its exact colour by a distance of up to 24.
        EXPECT_LE(jpegProbeDistance(bars[i], {want.r, want.g, want.b}), 24) << "bar " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutDht, VcamMotionJpeg,
                         ::testing::Values(mjpeg_case{true, "bars", V4L2_MEMORY_MMAP},
                                           mjpeg_case{false, "bars", V4L2_MEMORY_MMAP},
                                           mjpeg_case{true, "scene", V4L2_MEMORY_MMAP},
                                           mjpeg_case{false, "scene", V4L2_MEMORY_USERPTR},
                                           mjpeg_case{true, "bars", V4L2_MEMORY_USERPTR}),
                         [](const ::testing::TestParamInfo<mjpeg_case>& info) {
                           return std::string(info.param.dht ? "dht_" : "no_dht_") +
                                  info.param.pattern +
                                  (info.param.memory == V4L2_MEMORY_MMAP ? "_mmap" : "_userptr");
                         });

// Each frame's bytesused is its own size, so it varies from frame to frame;
// read() returns the same sizes.
TEST_F(VcamFormats, MotionJpegBytesusedIsEachFramesOwnSize) {
  setenv("VCAM_FORMATS", "MJPG", 1);
  setenv("VCAM_PATTERN", "scene", 1);
  const std::vector<frame> frames = capture(fourcc("MJPG"), 640, 480, 6);
  ASSERT_EQ(frames.size(), 6u);
  std::set<uint32_t> sizes;
  for (const frame& fr : frames) {
    sizes.insert(fr.bytesused);
    EXPECT_TRUE(ends_with_eoi(fr.bytes, fr.bytesused));
  }
  // Three different sizes among six frames are enough to rule out a constant bytesused, while
  // leaving room for some frames to be equally long by chance.
  EXPECT_GE(sizes.size(), 3u);

  // No format is set on this descriptor, so the comparison counts on the device starting out in
  // the 640x480 Motion-JPEG captured above, and on its frames beginning with the same picture.
  const int fd = open_device(O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> buffer(granted.sizeimage);
  for (const frame& fr : frames) {
    SCOPED_TRACE("read " + std::to_string(fr.sequence));
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    ASSERT_EQ(n, static_cast<ssize_t>(fr.bytesused));
    // Only the bytes of this frame are compared; the rest of buffer may still hold data from an
    // earlier, longer one.
    EXPECT_TRUE(std::equal(fr.bytes.begin(), fr.bytes.end(), buffer.begin()));
  }
}

TEST_F(VcamFormats, MotionJpegPaddingFollowsTheEndMarkerInsideBytesused) {
  setenv("VCAM_FORMATS", "MJPG", 1);
  const std::vector<frame> plain = capture(fourcc("MJPG"), 640, 480, 2);
  setenv("VCAM_MJPEG_PAD", "100", 1);
  // The two captures can be compared frame by frame because the same frame number gives the same
  // picture in every stream.
  const std::vector<frame> padded = capture(fourcc("MJPG"), 640, 480, 2);
  ASSERT_EQ(plain.size(), 2u);
  ASSERT_EQ(padded.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(padded[i].bytesused, plain[i].bytesused + 100);
    // Fatal, because the comparisons below step 100 bytes back from the end and read plain's whole
    // length from padded.
    ASSERT_EQ(padded[i].bytes.size(), plain[i].bytes.size() + 100);
    EXPECT_TRUE(std::equal(plain[i].bytes.begin(), plain[i].bytes.end(), padded[i].bytes.begin()));
    EXPECT_TRUE(std::all_of(padded[i].bytes.end() - 100, padded[i].bytes.end(),
                            [](uint8_t b) { return b == 0; }));
    jpeg_probe_image image;
    std::string error;
    // The zeros after the end marker must not upset a decoder that is handed all of bytesused.
    EXPECT_TRUE(jpegProbeDecode(padded[i].bytes.data(), padded[i].bytes.size(), image, &error))
        << error;
  }
}

// VCAM_MJPEG_BAD=N:KIND spoils the Nth frame of the stream, and only that one.
TEST_F(VcamFormats, MotionJpegFaultsSpoilTheNamedFrame) {
  setenv("VCAM_FORMATS", "MJPG", 1);
  setenv("VCAM_PATTERN", "scene", 1);
  // Taken before VCAM_MJPEG_BAD is set, as the reference for the faults below.
  const std::vector<frame> clean = capture(fourcc("MJPG"), 640, 480, 3);
  ASSERT_EQ(clean.size(), 3u);
  // The fault settings count frames from 1, so "2:" spoils the one at index 1.
  const frame& good = clean[1];
  struct {
    const char* kind;
    std::function<void(const frame&)> check;
  } cases[] = {
      {"truncated",
       [&](const frame& f) {
         // Integer halving, so an odd size loses its last half byte: 1001 bytes would become 500.
         // What remains must still be the start of the good frame.
         EXPECT_EQ(f.bytesused, good.bytesused / 2);
         EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.end(), good.bytes.begin()));
         jpeg_probe_image image;
         EXPECT_FALSE(jpegProbeDecode(f.bytes.data(), f.bytes.size(), image));
       }},
      {"no-eoi",
       [&](const frame& f) {
         // The end marker is two bytes long, and nothing else may be missing.
         EXPECT_EQ(f.bytesused, good.bytesused - 2);
         EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.end(), good.bytes.begin()));
         EXPECT_FALSE(ends_with_eoi(f.bytes, f.bytes.size()));
       }},
      {"not-jpeg",
       [&](const frame& f) {
         EXPECT_EQ(f.bytesused, good.bytesused);
         // Every JPEG marker starts with ff, so a frame without that byte cannot hold one.
         EXPECT_TRUE(std::none_of(f.bytes.begin(), f.bytes.end(), [](uint8_t b) {
           return b == 0xff;
         })) << "no byte of a marker";
       }},
      {"zero", [&](const frame& f) { EXPECT_EQ(f.bytesused, 0u); }},
      {"overflow", [&](const frame& f) { EXPECT_EQ(f.bytesused, f.length + 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    setenv("VCAM_MJPEG_BAD", (std::string("2:") + c.kind).c_str(), 1);
    const std::vector<frame> frames = capture(fourcc("MJPG"), 640, 480, 3);
    ASSERT_EQ(frames.size(), 3u);
    // The neighbours are compared byte for byte, so a fault that leaks into the frame before or
    // after is caught.
    EXPECT_EQ(frames[0].bytes, clean[0].bytes);
    EXPECT_EQ(frames[2].bytes, clean[2].bytes);
    c.check(frames[1]);
  }
  // Beyond a USERPTR buffer longer than sizeimage, too.
  setenv("VCAM_MJPEG_BAD", "2:overflow", 1);
  const std::vector<frame> user = capture(fourcc("MJPG"), 640, 480, 3, V4L2_MEMORY_USERPTR, 4096);
  ASSERT_EQ(user.size(), 3u);
  // 614400 + 4096 = 618496 bytes, so the next line expects 618497: the excess is measured from the
  // buffer's own length, not from sizeimage.
  EXPECT_EQ(user[1].length, granted.sizeimage + 4096);
  EXPECT_EQ(user[1].bytesused, user[1].length + 1);
  EXPECT_EQ(user[2].bytes, clean[2].bytes);
  // Several at once.
  setenv("VCAM_MJPEG_BAD", "1:zero,3:truncated", 1);
  // Entries are separated by commas, each with its own frame and kind; frame 2 is not named and
  // has to come through unchanged.
  const std::vector<frame> frames = capture(fourcc("MJPG"), 640, 480, 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].bytesused, 0u);
  EXPECT_EQ(frames[1].bytes, clean[1].bytes);
  EXPECT_EQ(frames[2].bytesused, clean[2].bytesused / 2);
}

// --- the scene ------------------------------------------------------------------------------

class VcamScene : public VcamFormats, public ::testing::WithParamInterface<const char*> {};

// The same frame number gives the same bytes in every stream, and the picture
// changes from frame to frame.
TEST_P(VcamScene, IsDeterministicFromTheFrameNumberAndMoves) {
  const uint32_t f = fourcc(GetParam());
  setenv("VCAM_FORMATS", GetParam(), 1);
  setenv("VCAM_PATTERN", "scene", 1);
  const std::vector<frame> first = capture(f, 320, 240, 3);
  const std::vector<frame> second = capture(f, 320, 240, 3);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(first[i].bytes, second[i].bytes) << "frame " << i;
  // Outside the counter field (the first 8 rows), frames differ.
  const size_t skip = f == fourcc("MJPG") ? 0 : 8 * static_cast<size_t>(granted.bytesperline);
  for (size_t i = 1; i < 3; ++i) {
    size_t differing = 0;
    // Motion-JPEG frames differ in length, so the loop stops at the end of the shorter one.
    for (size_t at = skip; at < std::min(first[i].bytes.size(), first[i - 1].bytes.size()); ++at)
      differing += first[i].bytes[at] != first[i - 1].bytes[at];
    // More than a quarter of the bytes must change: for YUYV at 320x240 that is over 38400 of
    // 153600. A small moving detail would not be enough.
    EXPECT_GT(differing, first[i].bytes.size() / 4) << "frame " << i;
  }
  // Not the bars.
  unsetenv("VCAM_PATTERN");
  // With no pattern set the device draws the bars. at() throws if the capture came back empty,
  // which fails the test instead of reading a missing frame.
  EXPECT_NE(capture(f, 320, 240, 1).at(0).bytes, first[0].bytes);
}

INSTANTIATE_TEST_SUITE_P(EachFormat, VcamScene,
                         ::testing::Values("RGBP", "YUYV", "GREY", "UYVY", "NV12", "YU12", "RGB3",
                                           "BGR3", "MJPG"));

// A real camera's scene at quality 70 takes 1 to 2 bits per pixel.
TEST_F(VcamFormats, SceneJpegIsTheSizeOfACamerasAtQuality70) {
  setenv("VCAM_FORMATS", "MJPG", 1);
  setenv("VCAM_PATTERN", "scene", 1);
  setenv("VCAM_MJPEG_QUALITY", "70", 1);
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{1280, 720}, {1920, 1080}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const std::vector<frame> frames = capture(fourcc("MJPG"), w, h, 10);
    ASSERT_EQ(frames.size(), 10u);
    double bytes = 0;
    for (const frame& f : frames) bytes += f.bytesused;
    // The mean size of the ten frames in bits, over the pixel count. At 1280x720 the limits of 1
    // and 2 bits correspond to 115200 and 230400 bytes a frame.
    const double bits_per_pixel = bytes / frames.size() * 8 / (static_cast<double>(w) * h);
    EXPECT_GE(bits_per_pixel, 1.0);
    EXPECT_LE(bits_per_pixel, 2.0);
  }
}

// --- the latency stamp on both pictures -------------------------------------------------------

struct stamp_case {
  const char* format;
  const char* pattern;
};

void PrintTo(const stamp_case& c, std::ostream* os) { *os << c.format << " " << c.pattern; }

class VcamStamp : public VcamFormats, public ::testing::WithParamInterface<stamp_case> {};

TEST_P(VcamStamp, IsReadBackFromEveryFrame) {
  const stamp_case& c = GetParam();
  const uint32_t f = fourcc(c.format);
  const std::string side = dir + "/stamps.txt";
  setenv("VCAM_FORMATS", c.format, 1);
  setenv("VCAM_PATTERN", c.pattern, 1);
  setenv("VCAM_STAMP", side.c_str(), 1);
  const std::vector<frame> frames = capture(f, 640, 480, 3);
  ASSERT_EQ(frames.size(), 3u);
  for (const frame& fr : frames) {
    SCOPED_TRACE("frame " + std::to_string(fr.sequence));
    std::vector<uint8_t> pixels;
    // stamp_read is given 8-bit samples with a component count and a row stride; these defaults
    // fit the formats that are reduced to a plain 640 pixel luma plane below.
    uint32_t components = 1, stride = 640;
    if (f == fourcc("MJPG")) {
      jpeg_probe_image image;
      std::string error;
      ASSERT_TRUE(jpegProbeDecode(fr.bytes.data(), fr.bytes.size(), image, &error)) << error;
      pixels = image.pixels;
      components = static_cast<uint32_t>(image.components);
      stride = 640 * components;
    } else if (f == fourcc("RGB3")) {
      pixels = fr.bytes;
      components = 3;
      stride = 1920;
    } else if (f == fourcc("YUYV")) {
      // Luma is every other byte, starting with the first: 614400 bytes of YUYV give 307200
      // samples, one for each pixel.
      for (size_t i = 0; i < fr.bytes.size(); i += 2) pixels.push_back(fr.bytes[i]);
    } else {
      // The Y plane comes first and no padding is set, so the first 640 * 480 bytes are the whole
      // plane and the chroma is left out.
      pixels.assign(fr.bytes.begin(), fr.bytes.begin() + 640 * 480);  // the Y plane
    }
    const std::optional<uint32_t> seen =
        vcam::stamp_read(pixels.data(), 640, 480, stride, components);
    ASSERT_TRUE(seen.has_value());
    // The stamp carries 16 bits, so comparing it with the full sequence number holds here because
    // a stream this short stays far below 65536.
    EXPECT_EQ(*seen, fr.sequence);
  }
  // One line for each frame received. The buffers that capture queues again must not add lines for
  // frames nobody took.
  EXPECT_EQ(vcam_tests::lines_of(support::readFile(side)).size(), 3u);
  if (f != fourcc("MJPG")) return;
  // Motion-JPEG: only the rows under the stamp change; below them (and the
  // chroma rows the decoder blends across them) the picture is the one
  // without the stamp.
  unsetenv("VCAM_STAMP");
  // Only the stamp is switched off; the pattern stays set, so both captures show the same pictures
  // underneath.
  const std::vector<frame> plain = capture(f, 640, 480, 3);
  ASSERT_EQ(plain.size(), 3u);
  // The height of a stamp block plus 16 rows of margin for the blending.
  const uint32_t below = vcam::stamp_block(640, 480) + 16;
  for (size_t i = 0; i < 3; ++i) {
    jpeg_probe_image stamped, clean;
    ASSERT_TRUE(jpegProbeDecode(frames[i].bytes.data(), frames[i].bytes.size(), stamped));
    ASSERT_TRUE(jpegProbeDecode(plain[i].bytes.data(), plain[i].bytes.size(), clean));
    // Offset of the first compared row in the decoded picture, at three bytes a pixel.
    const size_t from = static_cast<size_t>(below) * 640 * 3;
    EXPECT_TRUE(std::equal(stamped.pixels.begin() + static_cast<long>(from), stamped.pixels.end(),
                           clean.pixels.begin() + static_cast<long>(from)))
        << "frame " << i;
    // Shows that the stamp did change the picture, without which the equality above would prove
    // nothing.
    EXPECT_NE(stamped.pixels, clean.pixels);
  }
}

INSTANTIATE_TEST_SUITE_P(BothPictures, VcamStamp,
                         ::testing::Values(stamp_case{"YUYV", "bars"}, stamp_case{"YUYV", "scene"},
                                           stamp_case{"NV12", "scene"}, stamp_case{"YU12", "bars"},
                                           stamp_case{"RGB3", "scene"}, stamp_case{"MJPG", "bars"},
                                           stamp_case{"MJPG", "scene"}),
                         [](const ::testing::TestParamInfo<stamp_case>& info) {
                           return std::string(info.param.format) + "_" + info.param.pattern;
                         });

// --- v4l2-compliance with each format offered first -------------------------------------------

class VcamCompliance : public Vcam, public ::testing::WithParamInterface<const char*> {};

TEST_P(VcamCompliance, FindsAtMostOneFailure) {
  SKIP_FOR_HOST_TOOLS();
  if (support::findOnPath("v4l2-compliance").empty())
    GTEST_SKIP() << "v4l2-compliance (v4l-utils) is not installed";
  // The tool runs as a separate program, so the format list is passed in its environment. The
  // tested format comes first and YUYV second; -s 5 adds the streaming tests with five frames.
  const support::run_result r =
      support::runProgram({"v4l2-compliance", "-d", path, "-s", "5"},
                          {{"VCAM_FORMATS", std::string(GetParam()) + ",YUYV"}});
  ASSERT_TRUE(r.error.empty() && !r.timed_out) << r.error << r.out << r.err;
  const vcam_tests::compliance_totals t = vcam_tests::read_compliance(r.out);
  // Fatal, because without the summary line the counts below would say nothing about the device.
  ASSERT_TRUE(t.found) << r.out << r.err;
  // A run with no tests would otherwise pass with zero failures.
  EXPECT_GT(t.total, 0u);
  EXPECT_LE(t.failed, 1u) << t.failures;
}

INSTANTIATE_TEST_SUITE_P(EachFormatFirst, VcamCompliance,
                         ::testing::Values("MJPG", "UYVY", "NV12", "YU12", "RGB3", "BGR3"));

}  // namespace
