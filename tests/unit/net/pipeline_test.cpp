#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "common/settings.h"
#include "net/pipeline.h"
#include "net/transport.h"
#include "net/wire.h"
#include "sink.h"
#include "support/test_images.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wire.h"

// The out-of-memory cases ask for more than any allocator can give; under
// AddressSanitizer that must come back as null, as it does from glibc.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using net_test::bytes;

using support::fragment;

// What the file's content must arrive as: 8500-byte pieces, then the rest.
std::vector<fragment> expectedFragments(const bytes& file) { return support::fragmentsOf(file); }

// A datagram that does not parse is left out, so it shows up as a missing fragment when the caller
// compares lists. The lower bound of one payload byte catches an empty datagram sent after an
// image that ends on a fragment boundary.
std::vector<fragment> fromDatagrams(const std::vector<bytes>& datagrams) {
  std::vector<fragment> out;
  for (const auto& d : datagrams) {
    EXPECT_GE(d.size(), kUdpHeader + 1) << "a datagram without payload";
    EXPECT_LE(d.size(), kMaxDatagram);
    fragment f;
    if (support::fromDatagram(d.data(), d.size(), f)) out.push_back(f);
  }
  return out;
}

std::vector<fragment> fromStream(const bytes& stream) {
  std::vector<fragment> out;
  support::record_reader records;
  EXPECT_TRUE(records.feed(stream.data(), stream.size(), out))
      << "a record length outside 1 .. 8500";
  EXPECT_EQ(records.pending(), 0u) << "the stream does not end with a whole record";
  return out;
}

// A frame with smooth areas and noise, so that it encodes to several fragments.
bytes testFrame(int width, int height, int bytes_per_pixel, uint32_t pitch = 0, uint8_t pad = 0) {
  const size_t row = static_cast<size_t>(width) * static_cast<size_t>(bytes_per_pixel);
  // A pitch passed in has to be at least row, since row bytes are written from the start of each
  // line. With row 128 and pitch 152, the last 24 bytes of a line keep the pad value.
  if (pitch == 0) pitch = static_cast<uint32_t>(row);
  bytes frame(static_cast<size_t>(pitch) * static_cast<size_t>(height), pad);
  // Sized and indexed by row, not by pitch, so that a padded and a packed frame of the same
  // dimensions hold the same pixels.
  const bytes noise = support::patternBytes(row * static_cast<size_t>(height));
  // At x = 10, y = 4 the slope is (20 + 12) / 2 = 16 and the noise adds 0 to 63. Larger sums wrap,
  // as the cast keeps the low eight bits.
  for (int y = 0; y < height; ++y)
    for (size_t x = 0; x < row; ++x)
      frame[static_cast<size_t>(y) * pitch + x] =
          static_cast<uint8_t>((x * 2 + static_cast<size_t>(y) * 3) / 2 +
                               (noise[static_cast<size_t>(y) * row + x] & 0x3F));
  return frame;
}

// Sets the run settings and the receiver up for one transport; hands back what arrived.
class receiver {
 public:
  // Connecting prints a line on stderr; capturing it here keeps it out of what the test compares
  // later. TCP takes its address from transport.sock_remote, set in connectTransport, whereas UDP
  // needs the sink's port in the settings, so the sink has to exist first.
  explicit receiver(int32_t comm_type, int rcvbuf = 0) {
    settings.comm_type = comm_type;
    settings.remote_ip = "127.0.0.1";
    if (comm_type == COMM_TCP) {
      listener_.emplace(rcvbuf);
      testing::internal::CaptureStderr();
      const int peer = net_test::connectTransport(*listener_);
      connected_ = testing::internal::GetCapturedStderr();
      tcp_.emplace(peer);
    } else {
      udp_.emplace();
      settings.remote_port = udp_->port;
    }
  }
  ~receiver() {
    if (listener_) close(transport.remote_id);
  }
  std::vector<fragment> finish() {
    return tcp_ ? fromStream(tcp_->finish()) : fromDatagrams(udp_->finish());
  }
  std::optional<support::tcp_listener> listener_;
  std::optional<support::tcp_sink> tcp_;
  std::optional<support::udp_sink> udp_;
  std::string connected_;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = run_settings{};
    skips = mjpeg_skips{};
    jpeg_path = dir.file("image.jpg");
    settings.jpegFilename = jpeg_path.c_str();
    settings.jpegQuality = 70;
  }
  support::temp_dir dir;
  std::string jpeg_path;
};

const char* transportName(int32_t comm_type) { return comm_type == COMM_TCP ? "TCP" : "UDP"; }

// ---- What is sent, by file size and transport ----

struct send_case {
  const char* name;
  int32_t comm_type;
  long size;  // bytes of the file prepared beforehand; -1: a real frame is encoded
};

void PrintTo(const send_case& c, std::ostream* os) {
  *os << (c.comm_type == COMM_TCP ? "TCP" : "UDP") << ", ";
  if (c.size < 0)
    *os << "an encoded frame";
  else
    *os << c.size << " bytes";
}

class Sends : public PipelineTest, public ::testing::WithParamInterface<send_case> {};

TEST_P(Sends, TheFileArrivesFragmentByFragment) {
  const auto& c = GetParam();
  bytes frame;
  if (c.size >= 0) {
    // No encoder for this format: the file as it stands is what is sent.
    settings.input_format = INPUT_FORMAT_COUNT;  // no format of that value
    support::writeFile(jpeg_path, support::patternBytes(static_cast<size_t>(c.size)));
  } else {
    settings.input_format = INPUT_YUYV;
    settings.width = 320;
    settings.height = 240;
    frame = testFrame(320, 240, 2);
  }
  receiver r(c.comm_type);
  testing::internal::CaptureStderr();
  imageProcess(frame.empty() ? nullptr : frame.data());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto got = r.finish();

  const bytes file = support::readBytes(jpeg_path);
  if (c.size >= 0) {
    EXPECT_EQ(file, support::patternBytes(static_cast<size_t>(c.size))) << "the file was touched";
  } else {
    ASSERT_GT(file.size(), 2 * kFragmentPayload) << "too small a frame to test fragmenting";
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
  }
  EXPECT_EQ(got, expectedFragments(file));
  EXPECT_EQ(pipeline.num_fragments, file.size() / kFragmentPayload);
  EXPECT_EQ(pipeline.remaining_bytes, file.size() % kFragmentPayload);
  bytes joined;
  for (const auto& f : got) joined.insert(joined.end(), f.payload.begin(), f.payload.end());
  EXPECT_EQ(joined, file);
}

std::vector<send_case> sendCases() {
  std::vector<send_case> cases;
  for (int32_t t : {COMM_UDP, COMM_TCP}) {
    // Sizes around the fragment boundary: 0 sends nothing, 500 is a remainder alone, 8500 and
    // 17000 leave no remainder, 8501 and 17001 leave one byte.
    for (long size : {0L, 500L, 8500L, 8501L, 17000L, 17001L}) cases.push_back({nullptr, t, size});
    cases.push_back({nullptr, t, -1});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(BySize, Sends, ::testing::ValuesIn(sendCases()), [](const auto& info) {
  const auto& c = info.param;
  return std::string(transportName(c.comm_type)) + "_" +
         (c.size < 0 ? std::string("JpegFrame") : "Bytes" + std::to_string(c.size));
});

// Any other transport value means UDP.
TEST_F(PipelineTest, UnknownTransportMeansUdp) {
  settings.input_format = INPUT_FORMAT_COUNT;  // no format of that value
  support::writeFile(jpeg_path, support::patternBytes(9000));
  receiver r(COMM_UDP);
  settings.comm_type = -1;
  imageProcess(nullptr);
  const auto got = r.finish();
  EXPECT_EQ(got, expectedFragments(support::readBytes(jpeg_path)));
}

// ---- Frames that are skipped ----

// AddressSanitizer notes each refused allocation on stderr in a line of its own.
std::string withoutSanitizerNotes(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    // end lies just past the newline, or at the end of the text if the last line has none, so at
    // moves forward on every turn.
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 2, "==") != 0) out.append(text, at, end - at);
    at = end;
  }
  return out;
}

// The values stop the run at different steps: getting the size, opening, reading the content,
// allocating the conversion buffer, allocating the file buffer.
enum class broken { missing, socket_node, directory, huge_frame, huge_file };

struct skip_case {
  const char* name;
  broken what;
  const char* message;
};

void PrintTo(const skip_case& c, std::ostream* os) { *os << c.name; }

class Skips : public PipelineTest,
              public ::testing::WithParamInterface<std::tuple<skip_case, int32_t>> {};

TEST_P(Skips, NothingIsSentAndTheRunGoesOn) {
  const auto& [c, comm_type] = GetParam();
  settings.input_format = INPUT_FORMAT_COUNT;  // no format of that value
  std::optional<support::temp_dir> shm;
  int unix_socket = -1;
  switch (c.what) {
    case broken::missing: break;
    case broken::socket_node: {
      // Its status can be read, but it cannot be opened, even by root.
      unix_socket = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      ASSERT_LT(jpeg_path.size(), sizeof a.sun_path);
      std::strcpy(a.sun_path, jpeg_path.c_str());
      ASSERT_EQ(bind(unix_socket, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      break;
    }
    case broken::directory:
      // Opens, has a size, but gives no bytes.
      ASSERT_EQ(mkdir(jpeg_path.c_str(), 0700), 0);
      {
        struct stat st {};
        ASSERT_EQ(stat(jpeg_path.c_str(), &st), 0);
        ASSERT_GT(st.st_size, 0) << "a directory of size 0 would read in full";
      }
      break;
    case broken::huge_frame:
      settings.input_format = INPUT_YUYV;
      settings.width = INT32_MAX;
      settings.height = INT32_MAX;
      support::writeFile(jpeg_path, support::patternBytes(100));
      break;
    case broken::huge_file: {
      // A sparse file larger than any address space; tmpfs holds such sizes.
      shm.emplace("camcast-net", "/dev/shm");
      jpeg_path = shm->file("image.jpg");
      settings.jpegFilename = jpeg_path.c_str();
      support::writeFile(jpeg_path, "");
      if (truncate(jpeg_path.c_str(), 1L << 50) != 0)
        GTEST_SKIP() << "no sparse file of 2^50 bytes here";
      break;
    }
  }
  receiver r(comm_type);
  bytes frame(16);
  testing::internal::CaptureStderr();
  imageProcess(frame.data());
  EXPECT_EQ(withoutSanitizerNotes(testing::internal::GetCapturedStderr()), c.message);
  EXPECT_TRUE(r.finish().empty());
  if (unix_socket >= 0) close(unix_socket);
}

INSTANTIATE_TEST_SUITE_P(
    Broken, Skips,
    ::testing::Combine(
        ::testing::Values(skip_case{"Missing", broken::missing, "cannot get the file size!\n"},
                          skip_case{"CannotOpen", broken::socket_node,
                                    "cannot open the image file!\n"},
                          skip_case{"ShortRead", broken::directory, "cannot read entire image!\n"},
                          skip_case{"NoConversionBuffer", broken::huge_frame, "Out of memory\n"},
                          skip_case{"NoFileBuffer", broken::huge_file, "Out of memory\n"}),
        ::testing::Values(COMM_UDP, COMM_TCP)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             transportName(std::get<1>(info.param));
    });

// ---- The frame is read at the negotiated row pitch ----

struct pitch_case {
  const char* name;
  int32_t input_format;
  int bytes_per_pixel;
};

void PrintTo(const pitch_case& c, std::ostream* os) { *os << c.name; }

class Pitch : public PipelineTest, public ::testing::WithParamInterface<pitch_case> {};

// Three images go to one receiver and overwrite the same file, so it is read back after each call,
// before the next one replaces it.
TEST_P(Pitch, PaddedRowsEncodeLikePackedOnes) {
  const auto& c = GetParam();
  constexpr int kWidth = 64, kHeight = 48;
  const uint32_t packed = kWidth * static_cast<uint32_t>(c.bytes_per_pixel);
  const uint32_t pitch = packed + 24;
  settings.input_format = c.input_format;
  settings.width = kWidth;
  settings.height = kHeight;
  receiver r(COMM_UDP);

  settings.bytesperline = 0;
  // The temporary frame lives until the end of the full expression, so its data stays valid during
  // the call.
  imageProcess(testFrame(kWidth, kHeight, c.bytes_per_pixel).data());
  const bytes from_packed = support::readBytes(jpeg_path);

  const bytes padded = testFrame(kWidth, kHeight, c.bytes_per_pixel, pitch, 0xEE);
  settings.bytesperline = pitch;
  imageProcess(padded.data());
  const bytes from_padded = support::readBytes(jpeg_path);

  // The same padded frame read as if packed is a different image.
  settings.bytesperline = 0;
  // With 2 bytes per pixel, row 1 is now taken from offset 128, inside the padding of row 0, and
  // later rows drift further.
  imageProcess(padded.data());
  const bytes misread = support::readBytes(jpeg_path);

  // Empty files would compare equal, so the next check would prove nothing without this.
  ASSERT_FALSE(from_packed.empty());
  EXPECT_EQ(from_padded, from_packed);
  EXPECT_NE(misread, from_packed);
  const auto got = r.finish();
  // The misread image has other content, but has to fall into as many fragments as the other two
  // for this count to hold.
  EXPECT_EQ(got.size(), 3 * expectedFragments(from_packed).size());
}

INSTANTIATE_TEST_SUITE_P(Formats, Pitch,
                         ::testing::Values(pitch_case{"RGB565", INPUT_RGB565, 2},
                                           pitch_case{"YUYV", INPUT_YUYV, 2},
                                           pitch_case{"GREY", INPUT_GREY, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Motion-JPEG frames go out as they came ----

class MjpegPipeline : public PipelineTest {
 protected:
  // Encodes a YUYV frame with libjpeg through the pipeline's own writer, into
  // a file of its own: a JPEG as a camera would send it.
  bytes cameraFrame() {
    const std::string saved = jpeg_path;
    const std::string other = dir.file("camera.jpg");
    settings.jpegFilename = other.c_str();
    settings.input_format = INPUT_YUYV;
    settings.width = 160;
    settings.height = 120;
    EXPECT_TRUE(imageEncode(testFrame(160, 120, 2).data()));
    settings.jpegFilename = jpeg_path.c_str();
    settings.input_format = INPUT_MJPEG;
    return support::readBytes(other);
  }
  // One frame through imageProcess; what it said on stderr.
  std::string process(const bytes& frame, size_t capacity) {
    testing::internal::CaptureStderr();
    imageProcess(frame.data(), frame.size(), capacity);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(MjpegPipeline, AWholeFrameIsTheFileAndIsSentTrimmed) {
  const bytes jpeg = cameraFrame();
  bytes padded = jpeg;
  padded.resize(jpeg.size() + 300, 0x00);
  for (const int32_t t : {COMM_UDP, COMM_TCP}) {
    support::writeFile(jpeg_path, bytes{});
    receiver r(t);
    settings.jpegQuality = 10;  // no effect: nothing is encoded
    EXPECT_EQ(process(padded, padded.size() + 1000), "");
    EXPECT_EQ(support::readBytes(jpeg_path), jpeg);
    EXPECT_EQ(r.finish(), expectedFragments(jpeg)) << transportName(t);
  }
}

TEST_F(MjpegPipeline, FramesThatAreNoWholeJpegAreSkippedAndCounted) {
  const bytes jpeg = cameraFrame();
  const bytes truncated(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  const std::string old_file = "the file of an earlier frame";
  support::writeFile(jpeg_path, bytes(old_file.begin(), old_file.end()));
  receiver r(COMM_UDP);

  // The first one is named, with its reason.
  EXPECT_EQ(process(truncated, 65536),
            "Motion-JPEG frame skipped, no whole JPEG: it ends before "
            "its end marker (" +
                std::to_string(truncated.size()) + " bytes)\n");
  // One that the driver says is longer than its buffer is not even looked at.
  EXPECT_EQ(process(jpeg, jpeg.size() - 1), "");
  EXPECT_EQ(process(bytes{}, 65536), "");
  EXPECT_EQ(skips.total, 3u);
  EXPECT_EQ(skips.unreported, 2u);
  // Within 5 s of the last line a good frame goes out without a word...
  EXPECT_EQ(process(jpeg, 65536), "");
  // ...and after them the count comes with the next frame, good or not.
  skips.last_report_ns -= kSkipReportSeconds * 1000000000LL;
  EXPECT_EQ(process(jpeg, 65536), "2 more Motion-JPEG frames skipped (no whole JPEG), 3 in all\n");
  EXPECT_EQ(process(truncated, 65536), "");
  skips.last_report_ns -= kSkipReportSeconds * 1000000000LL;
  EXPECT_EQ(process(truncated, 65536),
            "2 more Motion-JPEG frames skipped (no whole JPEG), 5 in all\n");
  // Only the two good frames were written and sent.
  EXPECT_EQ(support::readBytes(jpeg_path), jpeg);
  std::vector<fragment> want = expectedFragments(jpeg);
  const std::vector<fragment> one = want;
  want.insert(want.end(), one.begin(), one.end());
  EXPECT_EQ(r.finish(), want);
}

// ---- TCP receivers that misbehave ----

TEST_F(PipelineTest, TcpReceiverThatClosesMidImageEndsTheProcess) {
  settings.input_format = INPUT_FORMAT_COUNT;  // no format of that value
  support::writeFile(jpeg_path, support::patternBytes(4 * kFragmentPayload + 1));
  settings.comm_type = COMM_TCP;
  support::tcp_listener listener;
  EXPECT_EXIT(
      {
        const int peer = net_test::connectTransport(listener);
        // Takes the first record, then hangs up.
        std::thread reader([peer] {
          bytes record(kMsgSize);
          size_t got = 0;
          while (got < record.size()) {
            const ssize_t n = recv(peer, record.data() + got, record.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          close(peer);
        });
        reader.detach();
        imageProcess(nullptr);
        std::fputs("the sender did not notice\n", stderr);
        std::exit(0);
      },
      testing::ExitedWithCode(1),
      "^Connected to 127\\.0\\.0\\.1:[0-9]+ \\(TCP\\)\nTCP send: (Broken pipe|Connection reset by "
      "peer)\n$");
}

volatile sig_atomic_t interruptions = 0;

TEST_F(PipelineTest, SlowTcpReceiverOnlySlowsTheSender) {
  settings.input_format = INPUT_FORMAT_COUNT;  // no format of that value
  settings.comm_type = COMM_TCP;
  const bytes content = support::patternBytes(6 * kFragmentPayload + 77);
  support::writeFile(jpeg_path, content);
  support::tcp_listener listener(4096);
  testing::internal::CaptureStderr();
  const int peer = net_test::connectTransport(listener);
  // Less room on the sending side than one payload, so that every payload
  // waits inside its send...
  const int small = 4096;
  ASSERT_EQ(setsockopt(transport.remote_id, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  support::tcp_sink sink(peer, 512, std::chrono::milliseconds(1));
  // ...where a signal cuts it short: it returns part of the count, or EINTR.
  struct sigaction tick {
  }, previous{};
  tick.sa_handler = [](int) { interruptions = interruptions + 1; };
  sigaction(SIGALRM, &tick, &previous);
  const itimerval every{{0, 700}, {0, 700}}, off{};
  interruptions = 0;
  setitimer(ITIMER_REAL, &every, nullptr);
  imageProcess(nullptr);
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);

  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Connected to 127.0.0.1:" + std::to_string(listener.port) + " (TCP)\n");
  EXPECT_GT(interruptions, 0);
  EXPECT_EQ(fromStream(sink.finish()), expectedFragments(content));
  close(transport.remote_id);
}

}  // namespace
