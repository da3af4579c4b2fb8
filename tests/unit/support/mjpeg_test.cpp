/*
 * Checks the support code that splits a multipart HTTP answer into its JPEG parts, first on bytes
 * fed straight to the reader, then through a viewer on a real loopback socket. Both use one canned
 * stream, built from a response head and bodies chosen to resemble the framing. The reader appends
 * finished parts to the caller's vector, so one vector gathers the result of many feeds. Other
 * cases cover the end of a part, the size bound on kept bodies and answers that must be refused.
 */
#include "support/mjpeg.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/sinks.h"

namespace {

using namespace std::chrono_literals;

const std::string kHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace;boundary=camcastframe\r\n"
    "Cache-Control: no-store\r\n\r\n";

// The CRLF after the body belongs to the boundary that follows, not to the body. A body of "\r\n"
// therefore puts two CRLFs before the next boundary and must come back as 2 bytes, while an empty
// body puts only the framing's own there.
std::string part(const std::string& body,
                 const std::string& headers = "Content-Type: image/jpeg\r\n") {
  return "--camcastframe\r\n" + headers + "\r\n" + body + "\r\n";
}

// Bodies that look like the framing but are not: a boundary without the CRLF
// before it, a lone CRLF, an empty body.
const std::vector<std::string> kBodies = {"\xFF\xD8 one \xFF\xD9", "x--camcastframe\r\ny", "\r\n",
                                          "", std::string(70000, 'z')};

std::string stream() {
  std::string s = kHead;
  for (const auto& b : kBodies) s += part(b);
  return s + "--camcastframe\r\n";  // the next part's boundary: the last body is whole
}

struct split_case {
  const char* name;
  size_t chunk;  // bytes per feed
};

class MjpegReaderSplit : public ::testing::TestWithParam<split_case> {};

// However the bytes come in, the same parts come out, each only once the
// boundary behind it is in.
TEST_P(MjpegReaderSplit, GivesEveryBodyWhole) {
  const std::string s = stream();
  support::mjpeg_reader reader;
  std::vector<support::mjpeg_part> parts;
  // substr cuts the last piece to what is left, so chunk need not divide the stream's length.
  for (size_t at = 0; at < s.size(); at += GetParam().chunk)
    ASSERT_TRUE(reader.feed(std::string_view(s).substr(at, GetParam().chunk), parts))
        << reader.error();
  EXPECT_EQ(reader.status(), 200);
  EXPECT_EQ(reader.boundary(), "camcastframe");
  // Keys are looked up in lower case although the head spells it "Cache-Control"; at() throws if
  // the key is missing.
  EXPECT_EQ(reader.headers().at("cache-control"), "no-store");
  ASSERT_EQ(parts.size(), kBodies.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_TRUE(parts[i].kept);
    EXPECT_EQ(parts[i].size, kBodies[i].size()) << i;
    // Compared inside EXPECT_TRUE so that a mismatch does not print the 70000-byte body.
    EXPECT_TRUE(parts[i].body == kBodies[i]) << i;
    EXPECT_EQ(parts[i].headers.at("content-type"), "image/jpeg");
  }
  // The last boundary has no "--" behind it, so it ends a part but not the stream.
  EXPECT_FALSE(reader.closed());
}

// 1 << 20 is more than the whole stream, so "Whole" is a single feed; with 1, every boundary, CRLF
// and header is split at each possible place.
INSTANTIATE_TEST_SUITE_P(Cases, MjpegReaderSplit,
                         ::testing::Values(split_case{"Whole", 1 << 20}, split_case{"Bytes", 1},
                                           split_case{"Sevens", 7}, split_case{"Kilobytes", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MjpegReader, HoldsNoPartAsLongAsNoBoundaryFollowsIt) {
  support::mjpeg_reader reader;
  std::vector<support::mjpeg_part> parts;
  // All of "second" is in, but its end is not yet known: the bytes to come could still belong to
  // the body.
  ASSERT_TRUE(reader.feed(kHead + part("first") + "--camcastframe\r\n\r\nsecond\r\n", parts));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].body, "first");
  ASSERT_TRUE(reader.feed("--camcastframe--\r\n", parts));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].body, "second");  // a part without headers
  EXPECT_TRUE(parts[1].headers.empty());
  EXPECT_TRUE(reader.closed());
}

// The bound is inclusive: 100 bytes are kept, 5000 are only counted. The "t" after them shows that
// the reader finds its place again behind a body it did not store.
TEST(MjpegReader, KeepsBodiesUpToItsBoundAndCountsTheRest) {
  support::mjpeg_reader reader(100);
  std::vector<support::mjpeg_part> parts;
  const std::string big(5000, 'b');
  ASSERT_TRUE(reader.feed(
      kHead + part(std::string(100, 's')) + part(big) + part("t") + "--camcastframe\r\n", parts));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0].kept);
  EXPECT_EQ(parts[0].body, std::string(100, 's'));
  EXPECT_FALSE(parts[1].kept);
  EXPECT_EQ(parts[1].size, big.size());
  EXPECT_TRUE(parts[1].body.empty());
  EXPECT_TRUE(parts[2].kept);
  EXPECT_EQ(parts[2].body, "t");
}

struct refusal_case {
  const char* name;
  std::string bytes;
  std::string error;
};

class MjpegReaderRefuses : public ::testing::TestWithParam<refusal_case> {};

TEST_P(MjpegReaderRefuses, WhatIsNoStream) {
  support::mjpeg_reader reader;
  std::vector<support::mjpeg_part> parts;
  EXPECT_FALSE(reader.feed(GetParam().bytes, parts));
  EXPECT_EQ(reader.error(), GetParam().error);
  EXPECT_TRUE(parts.empty());
  // The bytes fed here are well formed, so only the earlier failure can make this feed return
  // false.
  EXPECT_FALSE(reader.feed(part("more") + "--camcastframe\r\n", parts))
      << "read on after a failure";
  EXPECT_TRUE(parts.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MjpegReaderRefuses,
    ::testing::Values(
        refusal_case{"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                     "status 404"},
        refusal_case{"NotMultipart",
                     "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n" + part("x"),
                     "not a multipart answer: Content-Type image/jpeg"},
        refusal_case{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", "not an HTTP response: SSH-2.0-OpenSSH"},
        refusal_case{"BrokenBoundaryLine", kHead + "--camcastframeXY",
                     "no line end after a boundary"}),
    [](const auto& info) { return std::string(info.param.name); });

// The viewer against a canned server on the loopback: it sends the request
// and stores what comes, until the peer closes.
TEST(MjpegViewer, ReadsTheStreamOfItsRequest) {
  support::tcp_listener listener;
  std::string request;
  std::thread server([&] {
    // The wait is bounded so that join() below returns even if no viewer connects.
    pollfd p{listener.fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;  // no viewer came; the test fails below
    const int fd = listener.acceptOne();
    ASSERT_GE(fd, 0);
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) request.assign(buf, static_cast<size_t>(n));
    const std::string s = stream();
    // MSG_NOSIGNAL turns a viewer that hung up early into a failed assertion instead of a SIGPIPE
    // that ends the test program.
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    close(fd);
  });
  support::mjpeg_viewer viewer;
  std::string why;
  ASSERT_TRUE(viewer.start(listener.port, "/camera/127.0.0.2/stream.mjpg", why)) << why;
  EXPECT_TRUE(viewer.waitParts(kBodies.size(), 10s));
  // request is written by the server thread, so it may be read only after this join.
  server.join();
  viewer.stop();
  // rfind with position 0 matches only at the start, so this is a prefix test; the headers after
  // the request line are left open.
  EXPECT_EQ(request.rfind("GET /camera/127.0.0.2/stream.mjpg HTTP/1.1\r\n", 0), 0u) << request;
  const auto parts = viewer.parts();
  ASSERT_EQ(parts.size(), kBodies.size());
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_TRUE(parts[i].body == kBodies[i]) << i;
  // The server closes without a closing "--" boundary, and that must not count as an error.
  EXPECT_EQ(viewer.error(), "");
}

}  // namespace
