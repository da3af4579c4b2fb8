// Motion-JPEG passthrough: the whole-JPEG check, the trimming of padding and
// the Huffman tables put into frames without them, on JPEGs made here with
// libjpeg (and taken apart here, without src/image's parser).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "image/mjpeg.h"
#include "jpeg_probe.h"
#include "support/files.h"
#include "support/mjpeg_walk.h"
#include "support/temp_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

// A small picture with detail in every channel, so that every table is used.
bytes encodedPicture(int width, int height, int quality = 75) {
  bytes rgb(3 * static_cast<size_t>(width) * height);
  uint32_t noise = 7;
  for (size_t i = 0; i < rgb.size(); ++i) {
    noise = noise * 1103515245u + 12345u;
    rgb[i] = static_cast<uint8_t>(i * 5 / 3 + (noise >> 27));
  }
  bytes jpeg;
  jpegProbeEncode(rgb.data(), width, height, 3, quality, &jpeg);
  return jpeg;
}

struct segment {
  uint8_t code;
  size_t at, size;  // the marker's offset; its bytes, marker included
};

// The marker segments from SOI up to and including the first SOS, read with
// their length fields (libjpeg writes no fill bytes).
std::vector<segment> headerSegments(const bytes& jpeg) {
  std::vector<segment> out;
  size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const size_t size = 2 + (static_cast<size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
    out.push_back({jpeg[pos + 1], pos, size});
    if (jpeg[pos + 1] == 0xDA) break;
    pos += size;
  }
  return out;
}

bytes withoutTables(const bytes& jpeg) {
  bytes out;
  size_t from = 0;
  for (const segment& s : headerSegments(jpeg)) {
    if (s.code != 0xC4) continue;
    out.insert(out.end(), jpeg.begin() + from, jpeg.begin() + s.at);
    from = s.at + s.size;
  }
  out.insert(out.end(), jpeg.begin() + from, jpeg.end());
  return out;
}

// Each table of the DHT segments before the first scan, by class and
// identifier: its 16 counts and its symbols.
std::map<int, bytes> huffmanTables(const bytes& jpeg) {
  std::map<int, bytes> tables;
  for (const segment& s : headerSegments(jpeg)) {
    if (s.code != 0xC4) continue;
    size_t pos = s.at + 4;
    while (pos < s.at + s.size) {
      const int id = jpeg[pos];
      size_t symbols = 0;
      for (int i = 1; i <= 16; ++i) symbols += jpeg[pos + i];
      tables[id] = bytes(jpeg.begin() + pos + 1, jpeg.begin() + pos + 17 + symbols);
      pos += 17 + symbols;
    }
  }
  return tables;
}

bytes decodedPixels(const bytes& jpeg) {
  jpeg_probe_image image;
  std::string error;
  EXPECT_TRUE(jpegProbeDecode(jpeg.data(), jpeg.size(), image, &error)) << error;
  return image.pixels;
}

class Mjpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = run_settings{};
    path = dir.file("frame.jpg");
    settings.jpegFilename = path.c_str();
  }
  bytes written(const bytes& frame, const mjpeg_frame& checked) {
    mjpegWrite(frame.data(), checked);
    return support::readBytes(path);
  }
  support::temp_dir dir;
  std::string path;
  const bytes jpeg = encodedPicture(64, 48);
};

TEST_F(Mjpeg, TheStandardTablesAreLibjpegsDefaults) {
  size_t length = 0;
  const uint8_t* dht = standardHuffmanTables(length);
  bytes alone = {0xFF, 0xD8};
  alone.insert(alone.end(), dht, dht + length);
  alone.insert(alone.end(), {0xFF, 0xDA, 0x00, 0x02});
  const std::map<int, bytes> ours = huffmanTables(alone);
  EXPECT_EQ(ours.size(), 4u);
  EXPECT_EQ(ours, huffmanTables(jpeg));
}

TEST_F(Mjpeg, AFrameWithTablesIsWrittenAsItCame) {
  const mjpeg_frame f = mjpegCheck(jpeg.data(), jpeg.size());
  ASSERT_TRUE(f.whole) << f.problem;
  EXPECT_TRUE(f.has_tables);
  EXPECT_EQ(f.length, jpeg.size());
  EXPECT_EQ(written(jpeg, f), jpeg);
}

TEST_F(Mjpeg, AFrameWithoutTablesGetsTheStandardOnesBeforeItsScan) {
  const bytes bare = withoutTables(jpeg);
  ASSERT_LT(bare.size(), jpeg.size());
  const mjpeg_frame f = mjpegCheck(bare.data(), bare.size());
  ASSERT_TRUE(f.whole) << f.problem;
  EXPECT_FALSE(f.has_tables);
  const bytes file = written(bare, f);
  EXPECT_EQ(huffmanTables(file), huffmanTables(jpeg));
  // Every other byte is the frame's own, in order.
  EXPECT_EQ(withoutTables(file), bare);
  const std::vector<segment> segments = headerSegments(file);
  ASSERT_GE(segments.size(), 2u);
  EXPECT_EQ(segments[segments.size() - 2].code, 0xC4);
  EXPECT_EQ(segments.back().code, 0xDA);
  EXPECT_EQ(decodedPixels(file), decodedPixels(jpeg));
}

TEST_F(Mjpeg, PaddingAfterTheEndMarkerIsTrimmed) {
  for (const bytes& frame : {jpeg, withoutTables(jpeg)}) {
    for (const size_t pad : {1u, 2u, 100u, 4096u}) {
      bytes padded = frame;
      padded.resize(frame.size() + pad, 0x00);
      const mjpeg_frame f = mjpegCheck(padded.data(), padded.size());
      ASSERT_TRUE(f.whole) << f.problem << ", padding " << pad;
      EXPECT_EQ(f.length, frame.size());
      const bytes file = written(padded, f);
      EXPECT_EQ(file.size(), f.has_tables ? frame.size() : frame.size() + 420);
      EXPECT_EQ(file[file.size() - 2], 0xFF);
      EXPECT_EQ(file[file.size() - 1], 0xD9);
      EXPECT_EQ(decodedPixels(file), decodedPixels(jpeg));
    }
  }
}

// An end marker's bytes inside a segment (a thumbnail, a comment) end nothing.
TEST_F(Mjpeg, EndMarkerBytesInsideASegmentAreNoEnd) {
  bytes frame(jpeg.begin(), jpeg.begin() + 2);
  frame.insert(frame.end(), {0xFF, 0xFE, 0x00, 0x08, 'a', 0xFF, 0xD9, 0x00, 0xFF, 0xD8});
  frame.insert(frame.end(), jpeg.begin() + 2, jpeg.end());
  const mjpeg_frame f = mjpegCheck(frame.data(), frame.size());
  ASSERT_TRUE(f.whole) << f.problem;
  EXPECT_EQ(f.length, frame.size());
  EXPECT_EQ(decodedPixels(written(frame, f)), decodedPixels(jpeg));
}

// Every frame cut short is refused, padded or not: none ends in its EOI.
TEST_F(Mjpeg, EveryTruncationIsRefused) {
  for (const bytes& whole : {jpeg, withoutTables(jpeg)}) {
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      const bytes part(whole.begin(), whole.begin() + cut);
      EXPECT_FALSE(mjpegCheck(part.data(), part.size()).whole) << "cut at " << cut;
      bytes padded = part;
      padded.resize(cut + 64, 0x00);
      EXPECT_FALSE(mjpegCheck(padded.data(), padded.size()).whole) << "padded cut at " << cut;
    }
  }
}

// A file that cannot be made, or a write that fails (a full disk), ends the
// run with the reason: a short file would be sent as if it were the frame.
TEST_F(Mjpeg, AFileThatCannotBeWrittenEndsTheRun) {
  const std::string missing = dir.file("no/such/dir/frame.jpg");
  for (const bytes& frame : {jpeg, withoutTables(jpeg)}) {
    const mjpeg_frame f = mjpegCheck(frame.data(), frame.size());
    ASSERT_TRUE(f.whole) << f.problem;
    settings.jpegFilename = missing.c_str();
    EXPECT_EXIT(mjpegWrite(frame.data(), f), ::testing::ExitedWithCode(1),
                "jpeg error 2, No such file or directory");
    if (access("/dev/full", W_OK) != 0) {
      std::printf("no /dev/full here: the full disk is left out\n");
      continue;
    }
    settings.jpegFilename = "/dev/full";
    EXPECT_EXIT(mjpegWrite(frame.data(), f), ::testing::ExitedWithCode(1),
                "jpeg error 28, No space left on device");
  }
}

// mjpegWrite with files limited to `limit` bytes, as a full disk would cut
// a write short (the process's signal for it ignored, so the write fails).
void writtenWithSizeLimit(const bytes& frame, const mjpeg_frame& checked, size_t limit) {
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit size{limit, limit};
  setrlimit(RLIMIT_FSIZE, &size);
  mjpegWrite(frame.data(), checked);
}

// A write cut short (here by the file size limit, before, inside or after
// the tables) is never taken for the whole file: the rest is written, and the
// error that then comes ends the run.
TEST_F(Mjpeg, AWriteCutShortIsCarriedOnUntilItFails) {
  const bytes bare = withoutTables(jpeg);
  const mjpeg_frame f = mjpegCheck(bare.data(), bare.size());
  ASSERT_TRUE(f.whole) << f.problem;
  const bytes file = written(bare, f);
  for (const size_t limit : {f.first_scan / 2, f.first_scan + 10, file.size() - 10}) {
    EXPECT_EXIT(writtenWithSizeLimit(bare, f, limit), ::testing::ExitedWithCode(1),
                "jpeg error 27, File too large")
        << limit;
  }
}

// mjpegCheck and the plain walk agree on every field of their answer.
void expectAsWalked(const bytes& frame, const std::string& what) {
  const mjpeg_frame fast = mjpegCheck(frame.data(), frame.size());
  const mjpeg_frame walked = support::walkedMjpegCheck(frame.data(), frame.size());
  EXPECT_EQ(fast.whole, walked.whole) << what;
  EXPECT_STREQ(fast.problem, walked.problem) << what;
  EXPECT_EQ(fast.length, walked.length) << what;
  EXPECT_EQ(fast.has_tables, walked.has_tables) << what;
  EXPECT_EQ(fast.first_scan, walked.first_scan) << what;
}

// The frame's bytes up to the end of its first SOS segment, then `data` as
// its entropy-coded data, then an EOI.
bytes withScanData(const bytes& jpeg, const bytes& data) {
  const segment sos = headerSegments(jpeg).back();
  bytes out(jpeg.begin(), jpeg.begin() + sos.at + sos.size);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// Within the scan, a 0xFF is stuffing (FF 00), a restart marker (FF D0 to
// D7), fill bytes before a marker (FF FF ..), or the end of the scan. Each
// is put at every offset over a few 64-byte spans, so that it falls on
// every edge of the wider loads a fast search makes, and at the end.
TEST_F(Mjpeg, EveryFFByteInTheScanIsReadAsTheByteWalkReadsIt) {
  struct kind {
    const char* name;
    bytes at;
    bool whole;      // with the entropy data around it and the EOI after
    bool cut_whole;  // when the frame ends just after it
  };
  const std::vector<kind> kinds = {
      {"stuffing", {0xFF, 0x00}, true, false},
      {"stuffing twice", {0xFF, 0x00, 0xFF, 0x00}, true, false},
      {"RST0", {0xFF, 0xD0}, true, false},
      {"RST7", {0xFF, 0xD7}, true, false},
      {"fill, then RST3", {0xFF, 0xFF, 0xD3}, true, false},
      {"fill, then stuffing", {0xFF, 0xFF, 0x00}, true, false},
      {"fill bytes, then EOI", {0xFF, 0xFF, 0xFF, 0xD9}, false, true},  // bytes follow
      {"EOI inside", {0xFF, 0xD9}, false, true},
      {"a second SOI", {0xFF, 0xD8}, false, false},
      {"a DQT segment", {0xFF, 0xDB, 0x00, 0x02}, false, false},  // a marker ends the scan
      {"a second scan", {0xFF, 0xDA, 0x00, 0x02}, true, false},
  };
  for (const bytes& frame : {jpeg, withoutTables(jpeg)}) {
    for (const kind& k : kinds) {
      for (size_t offset = 0; offset < 200; ++offset) {
        bytes data(offset, 0x5A);
        data.insert(data.end(), k.at.begin(), k.at.end());
        data.insert(data.end(), 70, 0xA5);
        const std::string what = std::string(k.name) + " at " + std::to_string(offset);
        const bytes whole = withScanData(frame, data);
        expectAsWalked(whole, what);
        EXPECT_EQ(mjpegCheck(whole.data(), whole.size()).whole, k.whole) << what;
        // The same run cut just after it, as a truncated frame ends.
        data.resize(offset + k.at.size());
        bytes cut = withScanData(frame, data);
        cut.resize(cut.size() - 2);
        expectAsWalked(cut, what + ", cut there");
        EXPECT_EQ(mjpegCheck(cut.data(), cut.size()).whole, k.cut_whole) << what << ", cut there";
      }
    }
  }
}

// A frame ending in a lone 0xFF, or in a marker's 0xFF with fill bytes and
// no code, ends before its EOI wherever the search's loads fall.
TEST_F(Mjpeg, AScanEndingInAnFFByteIsRefused) {
  for (size_t offset = 0; offset < 200; ++offset) {
    for (const bytes& tail : {bytes{0xFF}, bytes{0xFF, 0xFF}, bytes{0xFF, 0x00, 0xFF}}) {
      bytes frame = withScanData(jpeg, bytes(offset, 0x33));
      frame.resize(frame.size() - 2);
      frame.insert(frame.end(), tail.begin(), tail.end());
      const mjpeg_frame f = mjpegCheck(frame.data(), frame.size());
      EXPECT_FALSE(f.whole) << offset;
      EXPECT_STREQ(f.problem, "ends before its end marker") << offset;
      expectAsWalked(frame, "tail at " + std::to_string(offset));
    }
  }
}

// One byte other than zero anywhere in the padding spoils the frame.
TEST_F(Mjpeg, OneByteOtherThanZeroAnywhereInThePaddingIsRefused) {
  for (const size_t pad : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 4096u}) {
    bytes padded = jpeg;
    padded.resize(jpeg.size() + pad, 0x00);
    ASSERT_TRUE(mjpegCheck(padded.data(), padded.size()).whole) << pad;
    for (size_t at = 0; at < pad; ++at) {
      if (pad > 130 && at > 66 && at + 66 < pad && at % 61 != 0) continue;
      for (const uint8_t value : {0x01, 0x80, 0xFF}) {
        bytes spoilt = padded;
        spoilt[jpeg.size() + at] = value;
        const mjpeg_frame f = mjpegCheck(spoilt.data(), spoilt.size());
        EXPECT_FALSE(f.whole) << "padding " << pad << ", byte " << at;
        EXPECT_STREQ(f.problem, "has bytes other than padding after its end marker")
            << "padding " << pad << ", byte " << at;
      }
    }
  }
}

// Frames spoilt at random (bytes set to 0xFF, 0x00 or anything, cut short,
// 0xFF bytes put in) get the same answer from the check as from the walk.
TEST_F(Mjpeg, SpoiltFramesGetTheByteWalksAnswer) {
  uint32_t noise = 12345;
  const auto next = [&noise](uint32_t below) {
    noise = noise * 1103515245u + 12345u;
    return (noise >> 8) % below;
  };
  size_t whole = 0;
  for (const bytes& frame : {jpeg, withoutTables(jpeg)}) {
    for (int round = 0; round < 3000; ++round) {
      bytes b = frame;
      const int changes = 1 + static_cast<int>(next(4));
      for (int c = 0; c < changes; ++c) {
        const size_t at = next(static_cast<uint32_t>(b.size()));
        switch (next(5)) {
          case 0: b[at] = 0xFF; break;
          case 1: b[at] = 0x00; break;
          case 2: b[at] = static_cast<uint8_t>(next(256)); break;
          case 3: b.insert(b.begin() + static_cast<ptrdiff_t>(at), 0xFF); break;
          default: b.resize(b.size() + next(100), 0x00); break;
        }
      }
      if (next(8) == 0) b.resize(next(static_cast<uint32_t>(b.size())) + 1);
      expectAsWalked(b, "round " + std::to_string(round));
      whole += support::walkedMjpegCheck(b.data(), b.size()).whole ? 1 : 0;
    }
  }
  // Both answers come up: the comparison is not only between refusals.
  EXPECT_GT(whole, 100u);
  EXPECT_LT(whole, 5900u);
}

// An SOI marker, then more: the vector made at its whole size at once (gcc 12
// at -O3 takes a vector grown by insert from two bytes for an overflow).
bytes soiThen(const bytes& more) {
  bytes b(2 + more.size());
  b[0] = 0xFF;
  b[1] = 0xD8;
  std::copy(more.begin(), more.end(), b.begin() + 2);
  return b;
}

struct fault_case {
  const char* name;
  bytes (*spoil)(const bytes&);
  const char* problem;
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class Faults : public Mjpeg, public ::testing::WithParamInterface<fault_case> {};

TEST_P(Faults, AreRefusedWithTheirReason) {
  const bytes frame = GetParam().spoil(jpeg);
  const mjpeg_frame f = mjpegCheck(frame.data(), frame.size());
  EXPECT_FALSE(f.whole);
  EXPECT_STREQ(f.problem, GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Mjpeg, Faults,
    ::testing::Values(
        fault_case{"Empty", [](const bytes&) { return bytes{}; }, "is empty"},
        fault_case{"NoSoi", [](const bytes& j) { return bytes(j.begin() + 2, j.end()); },
                   "does not start with SOI"},
        fault_case{"NotAJpeg", [](const bytes& j) { return bytes(j.size(), 0x5A); },
                   "does not start with SOI"},
        fault_case{"OneByte", [](const bytes&) { return bytes{0xFF}; }, "does not start with SOI"},
        fault_case{"NoEndMarker", [](const bytes& j) { return bytes(j.begin(), j.end() - 2); },
                   "ends before its end marker"},
        fault_case{"NoEndMarkerButPadding",
                   [](const bytes& j) {
                     bytes b(j.begin(), j.end() - 2);
                     b.resize(b.size() + 16, 0);
                     return b;
                   },
                   "ends before its end marker"},
        fault_case{"GarbageAfterTheEnd",
                   [](const bytes& j) {
                     bytes b = j;
                     b.insert(b.end(), {0x00, 0x00, 0x17, 0x00});
                     return b;
                   },
                   "has bytes other than padding after its end marker"},
        fault_case{"SecondImageAfterTheEnd",
                   [](const bytes& j) {
                     bytes b = j;
                     b.insert(b.end(), j.begin(), j.end());
                     return b;
                   },
                   "has bytes other than padding after its end marker"},
        fault_case{"SecondSoi", [](const bytes& j) { return soiThen(j); }, "has a second SOI"},
        fault_case{"NoScan",
                   [](const bytes&) {
                     return soiThen(bytes{0xFF, 0xD9});
                   },
                   "has no scan"},
        fault_case{"ShortSegmentLength",
                   [](const bytes& j) {
                     bytes b = j;
                     b[4] = 0x00;  // the APP0 length
                     b[5] = 0x01;
                     return b;
                   },
                   "has a marker segment shorter than its length field"},
        fault_case{"SegmentPastTheEnd",
                   [](const bytes&) {
                     return soiThen(bytes{0xFF, 0xE0, 0xFF, 0xF0, 0x00});
                   },
                   "ends before its end marker"},
        fault_case{"BytesBetweenSegments",
                   [](const bytes& j) {
                     bytes rest(j.begin() + 1, j.end());
                     rest[0] = 0x42;  // SOI, a stray byte, then the rest of the image
                     return soiThen(rest);
                   },
                   "has bytes outside its marker segments"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
