// The HTTP side of camcast-recv over real sockets on 127.0.0.1: routes,
// MJPEG framing, viewers that keep up and viewers that do not, and login.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_client.h"
#include "recv/http/http_auth.h"
#include "support/test_images.h"

namespace {

// Checks an HTTP image server by publishing images into a test_server and comparing the bytes that
// come out of its sockets. Stream tests start with open_stream, which consumes the response head
// and the first boundary. After that, read_part and expect_part each consume one part together
// with the boundary behind it, so between calls the connection stands at the start of a part
// header. These helpers fail through fatal assertions, which only leave the function they are in,
// so callers wrap them in ASSERT_NO_FATAL_FAILURE. The start tests call httpStart directly and
// judge the result it returns.
std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise
    // sign-extend and set bits outside its own place in v.
    unsigned v = unsigned(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= unsigned(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= unsigned(uint8_t(in[i + 2]));
    // Three bytes make four 6-bit symbols, and missing bytes count as zero bits. For "ab", v is
    // 0x616200, which gives the indexes 24, 22 and 8, so "YWI", and the absent third byte turns
    // the last symbol into "=".
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[v & 63] : '=';
  }
  return out;
}

std::string as_string(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The boundary named in a multipart Content-Type.
std::string boundary_of(const std::string& content_type) {
  const auto at = content_type.find("boundary=");
  // 9 is the length of "boundary=". All that follows it is taken as it stands, so the parameter
  // has to be the last one and unquoted.
  return at == std::string::npos ? "" : content_type.substr(at + 9);
}

// Opens /stream.mjpg (or path) and reads the response head and the first boundary.
void open_stream(test_connection& c, uint16_t port, std::string& boundary, int receive_buffer = 0,
                 const std::string& path = "/stream.mjpg") {
  ASSERT_TRUE(c.open(port, receive_buffer));
  ASSERT_TRUE(c.send_all(get_request(path)));
  // Only the head is taken off the connection, since bytes of the stream may already have arrived
  // behind it. The 4 added below keeps the blank line with the head.
  ASSERT_TRUE(c.read_until("\r\n\r\n", 5s));
  http_reply head;
  ASSERT_TRUE(parse_reply_head(c.take(c.data.find("\r\n\r\n") + 4), head));
  ASSERT_EQ(head.status, 200);
  // rfind with position 0 can match only at the very start, so this is a "starts with" check.
  ASSERT_EQ(head.headers["content-type"].rfind("multipart/x-mixed-replace;", 0), 0u)
      << head.headers["content-type"];
  boundary = boundary_of(head.headers["content-type"]);
  ASSERT_FALSE(boundary.empty());
  // A stream has no known end, so a Content-Length here would make a client stop reading after
  // that many bytes.
  EXPECT_EQ(head.headers.count("content-length"), 0u);
  const std::string first = "--" + boundary + "\r\n";
  // The first boundary has to arrive without waiting for an image: several tests open the stream
  // before they publish anything. Taking it here leaves the connection at the first part header.
  ASSERT_TRUE(c.read_at_least(first.size(), 5s));
  ASSERT_EQ(c.take(first.size()), first);
}

// Seconds since the epoch, as a double.
double nowSeconds() {
  // The wall clock is used because the result is compared with X-Timestamp, which counts from the
  // epoch; a steady clock has no such fixed origin.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads one part whole: its header block (Content-Length tells the size of
// the image), the image, and the boundary right behind it.
struct stream_part {
  std::map<std::string, std::string> headers;  // names in lower case
  std::string image;
};
stream_part read_part(test_connection& c, const std::string& boundary) {
  stream_part p;
  // Fatal assertions expand to a plain return, which a function with a return value does not
  // allow. The lambda returns void, so they can leave it, and p is then handed back as far as it
  // was filled.
  [&] {
    ASSERT_TRUE(c.read_until("\r\n\r\n", 10s)) << "no part header in " << c.data.size() << " bytes";
    http_reply part;
    // A part header has the same form as a response head apart from the status line, so a made-up
    // one is put in front to reuse parse_reply_head.
    ASSERT_TRUE(
        parse_reply_head("HTTP/1.1 200 OK\r\n" + c.take(c.data.find("\r\n\r\n") + 4), part));
    p.headers = part.headers;
    // A missing length makes at() throw and a malformed one makes stoul throw; the test framework
    // reports either as a failure of the running test.
    const size_t size = std::stoul(p.headers.at("content-length"));
    // The line break before the dashes belongs to the delimiter and not to the image, so it is
    // counted here and not in Content-Length.
    const std::string next = "\r\n--" + boundary + "\r\n";
    ASSERT_TRUE(c.read_at_least(size + next.size(), 10s)) << "got " << c.data.size() << " bytes";
    p.image = c.take(size);
    ASSERT_EQ(c.take(next.size()), next);
  }();
  return p;
}

// Reads one part: its header block (Content-Type, a Content-Length of the
// image's size, an X-Timestamp of its arrival as seconds.microseconds that
// lies between published_after and now), the image, and the boundary right
// behind it. Gives back the timestamp.
double expect_part(test_connection& c, const std::string& boundary,
                   const std::vector<uint8_t>& image, double published_after = 0) {
  // Stays -1 if an assertion fails before the timestamp has been parsed.
  double stamp = -1;
  [&] {
    ASSERT_TRUE(c.read_until("\r\n\r\n", 10s)) << "no part header in " << c.data.size() << " bytes";
    const std::string block = c.take(c.data.find("\r\n\r\n") + 4);
    http_reply part;
    ASSERT_TRUE(parse_reply_head("HTTP/1.1 200 OK\r\n" + block, part)) << block;
    EXPECT_EQ(part.headers["content-type"], "image/jpeg") << block;
    EXPECT_EQ(part.headers["content-length"], std::to_string(image.size())) << block;
    const std::string ts = part.headers["x-timestamp"];
    // The dot must have exactly six digits behind it. In "1700000000.123456", 17 characters long,
    // it sits at index 10, which is 17 - 7.
    ASSERT_EQ(ts.size() > 7 ? ts.find('.') : 0, ts.size() - 7) << "X-Timestamp '" << ts << "'";
    ASSERT_EQ(ts.find_first_not_of("0123456789."), std::string::npos)
        << "X-Timestamp '" << ts << "'";
    stamp = std::stod(ts);
    // The default of 0 means the caller knows no lower bound, as for an image published before the
    // viewer connected.
    if (published_after > 0) {
      // The text carries whole microseconds, so cutting off the remainder can put the stamp up to
      // one microsecond before the true arrival.
      EXPECT_GE(stamp, published_after - 1e-6) << ts;
    }
    EXPECT_LE(stamp, nowSeconds() + 1e-3) << ts;
    const std::string next = "\r\n--" + boundary + "\r\n";
    // Waits for the image and the closing boundary together. As callers publish nothing further
    // meanwhile, a server that sent the boundary only with the next image would run into this
    // timeout.
    ASSERT_TRUE(c.read_at_least(image.size() + next.size(), 10s))
        << "got " << c.data.size() << " bytes";
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary image.
    EXPECT_TRUE(c.take(image.size()) == as_string(image)) << "image bytes differ";
    EXPECT_EQ(c.take(next.size()), next);
  }();
  return stamp;
}

TEST(HttpRoutes, AnswersEachPathBeforeAndAfterTheFirstImage) {
  // Captured by reference in the callback below, so it is declared before the server and outlives
  // it.
  int calls = 0;
  camcast::recv::http_options options;
  // The counter shows that the callback runs anew for each statistics request: the table below
  // expects 1 from the first and 2 from the second, so the order of those two rows matters.
  options.stats_json = [&] { return "{\"calls\": " + std::to_string(++calls) + "}"; };
  test_server server(options);

  struct route_case {
    std::string request;
    int status;
    std::string type_prefix;
    std::string body_contains;
  };
  const std::vector<route_case> before = {
      {get_request("/"), 200, "text/html", "cameras.json"},
      {get_request("/index.html?x=1"), 200, "text/html", "snapshot"},
      {get_request("/cameras.json"), 200, "application/json", "\"cameras\":[]"},
      {get_request("/camera/127.0.0.1/"), 404, "text/plain", "No such camera"},
      {get_request("/stats.json"), 200, "application/json", "{\"calls\": 1}"},
      {get_request("/stats.json?t=9"), 200, "application/json", "{\"calls\": 2}"},
      {get_request("/snapshot.jpg"), 503, "text/plain", "No image has been received yet"},
      {get_request("/nothing"), 404, "text/plain", "Not found"},
      {get_request("/stream.mjpg/x"), 404, "text/plain", "Not found"},
      {"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 405, "text/plain", "Only GET and HEAD"},
  };
  for (const auto& rc : before) {
    SCOPED_TRACE(rc.request);
    http_reply r;
    ASSERT_TRUE(http_request(server.port, rc.request, r));
    EXPECT_EQ(r.status, rc.status);
    EXPECT_EQ(r.headers["content-type"].rfind(rc.type_prefix, 0), 0u) << r.headers["content-type"];
    EXPECT_NE(r.body.find(rc.body_contains), std::string::npos) << r.body;
    // A 405 answer has to name the permitted methods in an Allow header.
    if (rc.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET, HEAD");
    }
  }

  // Consecutive values of n give different pictures, so a snapshot that still showed the previous
  // image would fail the byte comparison.
  for (unsigned n = 0; n < 3; ++n) {
    const auto jpeg = support::makeTestJpeg(64, 48, n);
    server.publish(jpeg, 64, 48);
    // The second target has a query string, as pages add to get around caches; it must lead to the
    // same image.
    for (const char* target : {"/snapshot.jpg", "/snapshot.jpg?t=123"}) {
      SCOPED_TRACE(target);
      http_reply r;
      ASSERT_TRUE(http_request(server.port, get_request(target), r));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers["content-type"], "image/jpeg");
      EXPECT_EQ(r.headers["cache-control"], "no-store");
      EXPECT_TRUE(r.body == as_string(jpeg)) << "snapshot is not the latest image";
    }
  }
}

// Two cameras on one server: each path carries one camera's images only.
TEST(HttpRoutes, EveryCameraItsOwnPathsAndTheFirstOneAtTheTop) {
  test_server server;
  const auto a = support::makeTestJpeg(64, 48, 0), b = support::makeTestJpeg(96, 64, 1);
  // The order of these two calls matters: the camera that publishes first becomes the primary one,
  // which the top-level paths and the "primary" entry are checked against below.
  server.publish(a, 64, 48, "127.0.0.2");
  server.publish(b, 96, 64, "127.0.0.3");

  const struct {
    std::string target;
    int status;
    std::string contains;
  } cases[] = {
      {"/camera/127.0.0.2/", 200, "readParts(\"stream.mjpg\""},
      {"/camera/127.0.0.2/", 200, "async function readParts("},
      {"/", 200, "readParts(\"cameras.mjpg\""},
      {"/", 200, "async function readParts("},
      {"/camera/127.0.0.3/index.html", 200, "stats.json"},
      {"/camera/127.0.0.3", 301, "See 127.0.0.3/"},
      {"/camera/127.0.0.3/stats.json", 200, "\"id\":\"127.0.0.3\""},
      {"/camera/127.0.0.9/snapshot.jpg", 404, "No such camera"},
      {"/camera/127.0.0.3/other", 404, "Not found"},
      {"/cameras.json", 200, "\"primary\":\"127.0.0.2\""},
      {"/cameras.json", 200, "\"snapshot\":\"camera/127.0.0.3/snapshot.jpg\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http_reply r;
    ASSERT_TRUE(http_request(server.port, get_request(c.target), r));
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
    if (c.status == 301) {
      // The relative target resolves against /camera/, so the browser lands on the same path with
      // a slash at the end. Only then do relative links such as "stream.mjpg" stay below that
      // camera.
      EXPECT_EQ(r.headers["location"], "127.0.0.3/");
    }
  }
  const struct {
    std::string target;
    // A reference to a or b, which outlive the table, so the images are not copied.
    const std::vector<uint8_t>& image;
    std::string camera;
  } snapshots[] = {{"/camera/127.0.0.2/snapshot.jpg", a, "127.0.0.2"},
                   {"/camera/127.0.0.3/snapshot.jpg", b, "127.0.0.3"},
                   {"/snapshot.jpg", a, "127.0.0.2"}};  // the first camera that sent
  for (const auto& s : snapshots) {
    SCOPED_TRACE(s.target);
    http_reply r;
    ASSERT_TRUE(http_request(server.port, get_request(s.target), r));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == as_string(s.image));
    EXPECT_EQ(r.headers["x-camcast-camera"], s.camera);
    EXPECT_FALSE(r.headers["x-camcast-sequence"].empty());
    // The image's arrival, as in the stream's parts: seconds.microseconds.
    EXPECT_TRUE(std::regex_match(r.headers["x-timestamp"], std::regex("[0-9]{10}\\.[0-9]{6}")))
        << r.headers["x-timestamp"];
  }

  // A camera's stream carries its images only, whoever else sends.
  test_connection c;
  std::string boundary;
  ASSERT_NO_FATAL_FAILURE(
      open_stream(c, server.port, boundary, 0, "/camera/127.0.0.3/stream.mjpg"));
  ASSERT_NO_FATAL_FAILURE(expect_part(c, boundary, b));  // the newest when it connected
  const auto b2 = support::makeTestJpeg(96, 64, 2);
  // The other camera's image goes first on purpose: if it leaked into this stream, it would arrive
  // ahead of b2 and fail the size and byte checks.
  server.publish(support::makeTestJpeg(64, 48, 3), 64, 48, "127.0.0.2");
  server.publish(b2, 96, 64, "127.0.0.3");
  ASSERT_NO_FATAL_FAILURE(expect_part(c, boundary, b2));
  // Nothing may be left over behind the boundary, such as a second copy of b2.
  EXPECT_TRUE(c.data.empty());
}

TEST(HttpRoutes, KeepAliveAndHeadAnswerWithoutBody) {
  test_server server;
  const auto jpeg = support::makeTestJpeg(32, 32, 1);
  server.publish(jpeg);
  test_connection c;
  ASSERT_TRUE(c.open(server.port));
  // Pipelined on one connection: a body behind a HEAD answer would show up
  // where the next status line belongs.
  const std::string req =
      "HEAD /snapshot.jpg HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /snapshot.jpg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(c.send_all(req));
  // Reading to the end works because the third request asks for the connection to be closed;
  // HTTP/1.1 keeps it open after the first two.
  ASSERT_TRUE(c.read_to_eof(5s));
  http_reply first, second, third;
  size_t end = c.data.find("\r\n\r\n") + 4;
  ASSERT_TRUE(parse_reply_head(c.take(end), first));
  EXPECT_EQ(first.status, 200);
  // HEAD must announce the length that GET would send, though no body follows.
  EXPECT_EQ(first.headers["content-length"], std::to_string(jpeg.size()));
  // With the first head taken off, the next status line has to be right at the front of the
  // buffer.
  ASSERT_EQ(c.data.rfind("HTTP/1.1 200", 0), 0u) << "HEAD answer carried a body";
  end = c.data.find("\r\n\r\n") + 4;
  ASSERT_TRUE(parse_reply_head(c.take(end), second));
  EXPECT_EQ(second.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_GT(std::stoul(second.headers["content-length"]), 100u);
  ASSERT_EQ(c.data.rfind("HTTP/1.1 200", 0), 0u) << "HEAD answer carried a body";
  end = c.data.find("\r\n\r\n") + 4;
  ASSERT_TRUE(parse_reply_head(c.take(end), third));
  // With three heads removed, what remains is the body of the one GET.
  EXPECT_TRUE(c.data == as_string(jpeg));
}

TEST(HttpRoutes, BadRequestsGetFourHundredAndAClosedConnection) {
  test_server server;
  const std::vector<std::string> bad = {
      "NONSENSE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
      "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
  };
  // Every request gets its own connection, because the server is expected to close it after
  // answering.
  for (const auto& req : bad) {
    SCOPED_TRACE(req.substr(0, 60));
    test_connection c;
    ASSERT_TRUE(c.open(server.port));
    c.send_all(req);  // the server may hang up before it has all of a long one
    // Success here is the proof that the server closed the connection; one left open would run
    // into the timeout.
    ASSERT_TRUE(c.read_to_eof(5s));
    http_reply r;
    ASSERT_TRUE(parse_reply_head(c.data, r));
    EXPECT_EQ(r.status, 400);
  }
  // A normal request afterwards shows that the bad ones did not stop the server from answering
  // others.
  http_reply r;
  ASSERT_TRUE(http_request(server.port, get_request("/"), r));
  EXPECT_EQ(r.status, 200);
}

TEST(HttpStream, EachPartNamesItsSizeAndArrivalAndEndsAtOnceWithTheBoundary) {
  test_server server;
  test_connection c;
  std::string boundary;
  ASSERT_NO_FATAL_FAILURE(open_stream(c, server.port, boundary));
  double previous = 0;
  for (unsigned n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const auto jpeg = support::makeTestJpeg(160, 120, n);
    // Taken before publishing, so the arrival time that the server stamps on the image cannot lie
    // before it.
    const double before = nowSeconds();
    server.publish(jpeg, 160, 120);
    // Nothing more is published until the boundary behind the image has come.
    double stamp = 0;
    ASSERT_NO_FATAL_FAILURE(stamp = expect_part(c, boundary, jpeg, before));
    EXPECT_TRUE(c.data.empty());
    // Stamps have to rise from one image to the next; previous starts at 0, so the first image
    // passes too.
    EXPECT_GT(stamp, previous);
    previous = stamp;
  }
  // A viewer that comes later gets the newest image at once, with the same
  // arrival time.
  test_connection late;
  std::string late_boundary;
  ASSERT_NO_FATAL_FAILURE(open_stream(late, server.port, late_boundary));
  double late_stamp = 0;
  // Builds the last image of the loop again, since the same size and n give the same bytes.
  ASSERT_NO_FATAL_FAILURE(late_stamp =
                              expect_part(late, late_boundary, support::makeTestJpeg(160, 120, 3)));
  EXPECT_DOUBLE_EQ(late_stamp, previous);
}

TEST(HttpStream, TheGridStreamCarriesEveryCameraWithTheNewestOfEachAtOnce) {
  test_server server;
  const auto a0 = support::makeTestJpeg(64, 48, 0), b0 = support::makeTestJpeg(96, 64, 1);
  server.publish(a0, 64, 48, "127.0.0.2");
  server.publish(b0, 96, 64, "127.0.0.3");
  test_connection c;
  std::string boundary;
  ASSERT_NO_FATAL_FAILURE(open_stream(c, server.port, boundary, 0, "/cameras.mjpg"));
  // Both cameras' newest images at once, each part naming its camera.
  std::map<std::string, std::string> first;
  // The order of the two parts is left open, so they are gathered by camera. Two parts from one
  // camera would leave the other's entry empty and fail the comparison below.
  for (int i = 0; i < 2; ++i) {
    stream_part p;
    ASSERT_NO_FATAL_FAILURE(p = read_part(c, boundary));
    first[p.headers["x-camcast-camera"]] = p.image;
    EXPECT_FALSE(p.headers["x-camcast-sequence"].empty());
    EXPECT_FALSE(p.headers["x-timestamp"].empty());
  }
  EXPECT_TRUE(first["127.0.0.2"] == as_string(a0));
  EXPECT_TRUE(first["127.0.0.3"] == as_string(b0));
  // Then every new image of either, as it comes.
  for (unsigned n = 2; n < 8; ++n) {
    SCOPED_TRACE(n);
    // Odd n goes to the second camera and even n to the first, so the two take turns.
    const std::string address = n % 2 ? "127.0.0.3" : "127.0.0.2";
    const auto jpeg = support::makeTestJpeg(64, 48, n);
    server.publish(jpeg, 64, 48, address);
    stream_part p;
    ASSERT_NO_FATAL_FAILURE(p = read_part(c, boundary));
    EXPECT_EQ(p.headers["x-camcast-camera"], address);
    EXPECT_TRUE(p.image == as_string(jpeg));
    // An image must be sent once only, and the other camera's last image must not be repeated
    // along with it.
    EXPECT_TRUE(c.data.empty());
  }
}

TEST(HttpStream, ASlowGridViewerHoldsTheNewestOfEachCameraOnly) {
  test_server server;
  constexpr size_t image_size = 1 << 20;
  constexpr unsigned rounds = 12;
  const std::vector<std::string> cams = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  test_connection slow;
  std::string boundary;
  // The small receive buffer, together with not reading until much later, makes the server's
  // writes to this viewer back up.
  ASSERT_NO_FATAL_FAILURE(open_stream(slow, server.port, boundary, 4096, "/cameras.mjpg"));
  // Weak pointers watch the images without keeping them alive: one that has not expired is still
  // held by somebody on the server's side.
  std::vector<std::weak_ptr<const std::vector<uint8_t>>> published;
  for (unsigned n = 1; n <= rounds * cams.size(); ++n) {
    auto image =
        std::make_shared<const std::vector<uint8_t>>(support::makeMarkedImage(image_size, n));
    published.push_back(image);
    // Images go round the cameras: n = 1, 2, 3 belong to the first, second and third, and n = 4 to
    // the first again. The reader below works out the right camera from n in the same way.
    const std::string from = cams[(n - 1) % cams.size()];
    server.on_io([&server, image, from] {
      camcast::recv::published_image p;
      p.jpeg = image;
      // Fills the last four of the 16 address bytes; with the two 0xFF bytes set below, this is an
      // IPv4 address in its IPv6-mapped form.
      ASSERT_EQ(inet_pton(AF_INET, from.c_str(), &p.address[12]), 1);
      p.address[10] = p.address[11] = 0xFF;
      server.hub.publish(std::move(p));
    });
  }
  // One being written and the newest of each camera; the rest are gone.
  int alive = 0;
  // Images may be let go a little after the last publish, so this looks up to 100 times, 20 ms
  // apart, which makes about 2 seconds at most. Counting on the server's thread avoids catching an
  // image in the middle of being handed over.
  for (int tries = 0; tries < 100; ++tries) {
    server.on_io([&] {
      alive = 0;
      for (const auto& w : published) alive += w.expired() ? 0 : 1;
    });
    if (alive <= int(cams.size()) + 1) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(alive, int(cams.size()) + 1);
  // Reading now: whole images, each camera's in order, ending with the
  // newest of every camera.
  std::map<std::string, long> last;
  for (int i = 0; i < int(rounds * cams.size()) && last.size() <= cams.size(); ++i) {
    stream_part p;
    ASSERT_NO_FATAL_FAILURE(p = read_part(slow, boundary));
    const long n = support::markedImageNumber(p.image);
    const std::string cam = p.headers["x-camcast-camera"];
    ASSERT_EQ(cam, cams[size_t(n - 1) % cams.size()]) << "image " << n << " under the wrong camera";
    // A camera not seen before reads as 0 from the map, which any valid image number exceeds,
    // while -1 for a damaged block fails.
    ASSERT_GT(n, last[cam]) << "out of order";
    last[cam] = n;
    bool newest = true;
    // With 12 rounds of 3 cameras the newest images are 34, 35 and 36: for k = 0 the sum is 36 - 3
    // + 0 + 1 = 34.
    for (size_t k = 0; k < cams.size(); ++k)
      newest = newest && last[cams[k]] == long(rounds * cams.size() - cams.size() + k + 1);
    // Nothing follows the newest image of each camera, so reading another part would only wait for
    // the timeout.
    if (newest) break;
  }
  for (size_t k = 0; k < cams.size(); ++k)
    EXPECT_EQ(last[cams[k]], long(rounds * cams.size() - cams.size() + k + 1)) << cams[k];
}

TEST(HttpStream, ManyViewersEachGetEveryImage) {
  test_server server;
  constexpr int viewers = 12;
  std::vector<std::unique_ptr<test_connection>> conns;
  std::vector<std::string> boundaries(viewers);
  for (int i = 0; i < viewers; ++i) {
    conns.push_back(std::make_unique<test_connection>());
    ASSERT_NO_FATAL_FAILURE(open_stream(*conns.back(), server.port, boundaries[size_t(i)]));
  }
  // One viewer leaves without a word; the others must not notice.
  conns[5]->close();
  // Several images are sent because the first write to a connection that the peer has closed may
  // still succeed; the error can show up on a later one.
  for (unsigned n = 0; n < 5; ++n) {
    const auto jpeg = support::makeTestJpeg(96, 64, n);
    server.publish(jpeg);
    // Every remaining viewer has received this image before the next is published, so none has a
    // reason to skip one.
    for (int i = 0; i < viewers; ++i) {
      if (i == 5) continue;
      SCOPED_TRACE("viewer " + std::to_string(i) + " image " + std::to_string(n));
      ASSERT_NO_FATAL_FAILURE(expect_part(*conns[size_t(i)], boundaries[size_t(i)], jpeg));
    }
  }
}

TEST(HttpStream, ASlowViewerSkipsImagesWithoutStallingOthers) {
  test_server server;
  constexpr size_t image_size = 1 << 20;
  constexpr unsigned images = 30;

  test_connection slow, fast;
  std::string slow_boundary, fast_boundary;
  // Only this viewer gets the small receive buffer. It reads nothing while 30 images of 1 MiB each
  // are published.
  ASSERT_NO_FATAL_FAILURE(open_stream(slow, server.port, slow_boundary, 4096));
  ASSERT_NO_FATAL_FAILURE(open_stream(fast, server.port, fast_boundary));

  std::vector<std::weak_ptr<const std::vector<uint8_t>>> published;
  for (unsigned n = 1; n <= images; ++n) {
    auto image =
        std::make_shared<const std::vector<uint8_t>>(support::makeMarkedImage(image_size, n));
    published.push_back(image);
    // on_io throws if the server thread is held up for 10 s.
    server.on_io([&server, image] {
      camcast::recv::published_image p;
      p.jpeg = image;
      server.hub.publish(std::move(p));
    });
    SCOPED_TRACE(n);
    // The fast viewer takes each image before the next is published, so it must see all 30. If
    // writes to the stalled viewer blocked the server, this would time out.
    ASSERT_NO_FATAL_FAILURE(expect_part(fast, fast_boundary, *image));
  }

  // Memory: the stalled viewer holds at most the image it is writing and the
  // newest one; everything else is gone.
  int alive = 0;
  for (int tries = 0; tries < 100; ++tries) {
    server.on_io([&] {
      alive = 0;
      // An unexpired pointer counts as one image still in memory. The test's own copies are gone
      // by now, so only the server's are counted.
      for (const auto& w : published) alive += w.expired() ? 0 : 1;
    });
    if (alive <= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(alive, 2);

  // The slow viewer now reads: whole images, in order, some skipped, the
  // newest last.
  const std::string next = "\r\n--" + slow_boundary + "\r\n";
  std::vector<long> seen;
  // Which images are skipped depends on timing, so only the end is fixed: the newest one, number
  // 30, has to arrive.
  while (seen.empty() || seen.back() != long(images)) {
    ASSERT_LT(seen.size(), size_t(images));
    ASSERT_TRUE(slow.read_until("\r\n\r\n", 20s)) << "after " << seen.size() << " images";
    http_reply part;
    ASSERT_TRUE(
        parse_reply_head("HTTP/1.1 200 OK\r\n" + slow.take(slow.data.find("\r\n\r\n") + 4), part));
    ASSERT_EQ(part.headers["content-length"], std::to_string(image_size));
    ASSERT_TRUE(slow.read_at_least(image_size + next.size(), 20s))
        << "after " << seen.size() << " images";
    const long n = support::markedImageNumber(slow.take(image_size));
    // Rising numbers rule out repeats and reordering, and a block whose markers are damaged gives
    // -1, which fails even as the first image.
    ASSERT_GT(n, seen.empty() ? 0 : seen.back()) << "not a whole image, or out of order";
    seen.push_back(n);
    ASSERT_EQ(slow.take(next.size()), next);
  }
  EXPECT_LT(seen.size(), size_t(images)) << "the slow viewer skipped nothing";
}

TEST(HttpAuth, CredentialsAreCheckedOnEveryPath) {
  // The password itself contains a colon, so user and password have to be parted at the first
  // colon and not at the last.
  temp_file creds("alice:s3cr:et\nsecond line is ignored\n");
  camcast::recv::http_options options;
  options.credentials_file = creds.path;
  test_server server(options);
  server.publish(support::makeTestJpeg(32, 32, 0));

  struct auth_case {
    std::string name;
    std::string header;  // empty: no Authorization header
    bool ok;
  };
  const std::vector<auth_case> cases = {
      {"missing", "", false},
      {"right", "Basic " + base64("alice:s3cr:et"), true},
      {"scheme in lower case, two spaces", "basic  " + base64("alice:s3cr:et"), true},
      {"wrong password", "Basic " + base64("alice:s3cr:eu"), false},
      {"password cut short", "Basic " + base64("alice:s3cr:e"), false},
      {"password too long", "Basic " + base64("alice:s3cr:ett"), false},
      {"wrong user", "Basic " + base64("bob:s3cr:et"), false},
      {"empty", "Basic ", false},
      {"not base64", "Basic !!!!", false},
      {"other scheme", "Bearer " + base64("alice:s3cr:et"), false},
  };
  // An unknown path is in the list too: without a login it must answer 401 like the others, and
  // 404 shows only after a valid one, so refusals do not tell which paths exist.
  for (const char* target : {"/", "/stats.json", "/snapshot.jpg", "/stream.mjpg", "/nothing"}) {
    for (const auto& ac : cases) {
      SCOPED_TRACE(std::string(target) + ": " + ac.name);
      http_reply r;
      // For the "missing" case the header line is left out altogether, which differs from the
      // "empty" case, where the scheme is sent without credentials.
      const std::string extra = ac.header.empty() ? "" : "Authorization: " + ac.header + "\r\n";
      ASSERT_TRUE(http_request(server.port, get_request(target, extra), r));
      if (ac.ok) {
        EXPECT_EQ(r.status, std::string(target) == "/nothing" ? 404 : 200);
      } else {
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"camcast\", charset=\"UTF-8\"");
        // "JFIF" stands near the start of a usual JPEG file, so finding it would mean that image
        // data came along with the refusal.
        EXPECT_EQ(r.body.find("JFIF"), std::string::npos);
      }
    }
  }
}

TEST(HttpAuth, Base64DecodesStrictly) {
  struct b64_case {
    std::string in;
    bool ok;
    std::string out;
  };
  // In "+/+/" the symbols 62, 63, 62, 63 join to the bytes fb ff bf. The rejected inputs have a
  // wrong length, too much padding, padding before the end, a space, or "-" from the URL variant
  // of the alphabet.
  const std::vector<b64_case> cases = {
      {"", true, ""},        {"YQ==", true, "a"},        {"YWI=", true, "ab"},
      {"YWJj", true, "abc"}, {"YWJjZA==", true, "abcd"}, {"+/+/", true, "\xfb\xff\xbf"},
      {"YQ=", false, ""},    {"Y===", false, ""},        {"YQ==YQ==", false, ""},
      {"Y Q=", false, ""},   {"YQ=a", false, ""},        {"YW-j", false, ""},
  };
  for (const auto& bc : cases) {
    SCOPED_TRACE(bc.in);
    std::string out;
    EXPECT_EQ(camcast::recv::base64Decode(bc.in, out), bc.ok);
    // What out holds after a rejected input is left open.
    if (bc.ok) {
      EXPECT_EQ(out, bc.out);
    }
  }
}

// A port that something else already listens on.
struct busy_port {
  int fd = -1;
  uint16_t port = 0;
  busy_port() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one, and getsockname then reads back which it
    // was.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("cannot make a busy port");
    }
    port = ntohs(sa.sin_port);
  }
  // The port counts as taken for as long as this object lives, so it must outlast the cases that
  // use it.
  ~busy_port() { ::close(fd); }
};

TEST(HttpStart, FailuresGiveOneClearLine) {
  busy_port busy;
  temp_file empty("");
  temp_file no_colon("alice\n");
  temp_file no_user(":secret\n");
  temp_file no_password("alice:\n");
  struct start_case {
    std::string address;
    uint16_t port;
    std::string credentials;
    std::string message;
  };
  // Each row has one thing wrong: the credentials rows use a valid address and port 0, so
  // listening cannot be what fails. The address that cannot be assigned is from a block reserved
  // for documentation, which no machine should own.
  const std::vector<start_case> cases = {
      {"300.1.2.3", 0, "", "bad HTTP address '300.1.2.3'"},
      {"localhost", 0, "", "bad HTTP address 'localhost'"},
      {"127.0.0.1", busy.port, "",
       "cannot listen for HTTP on 127.0.0.1:" + std::to_string(busy.port) +
           ": Address already in use"},
      {"192.0.2.1", 0, "",
       "cannot listen for HTTP on 192.0.2.1:0: Cannot assign requested address"},
      {"127.0.0.1", 0, empty.dir + "/none",
       "cannot read credentials file '" + empty.dir + "/none': No such file or directory"},
      {"127.0.0.1", 0, empty.dir,
       "cannot read credentials file '" + empty.dir + "': Is a directory"},
      {"127.0.0.1", 0, empty.path,
       "credentials file '" + empty.path + "' must hold user:password on its first line"},
      {"127.0.0.1", 0, no_colon.path,
       "credentials file '" + no_colon.path + "' must hold user:password on its first line"},
      {"127.0.0.1", 0, no_user.path,
       "credentials file '" + no_user.path + "' must hold user:password on its first line"},
      {"127.0.0.1", 0, no_password.path,
       "credentials file '" + no_password.path + "' has an empty password"},
  };
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.message);
    // A fresh io_context and hub for each case keep one failed start from affecting the next. The
    // io_context is never run, so the error has to come from httpStart's own return value.
    boost::asio::io_context io;
    camcast::recv::image_hub hub;
    camcast::recv::http_options options;
    options.address = sc.address;
    options.port = sc.port;
    options.credentials_file = sc.credentials;
    const camcast::recv::result<uint16_t> bound = camcast::recv::httpStart(io, options, hub);
    EXPECT_FALSE(bound.ok()) << "httpStart did not fail";
    EXPECT_EQ(bound.error, sc.message);
  }
}

TEST(HttpAuth, ACredentialsFileOthersCanReadDrawsAWarning) {
  temp_file creds("alice:secret\n");
  const struct {
    mode_t mode;
    std::string warning;
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0640,
       "warning: credentials file '" + creds.path + "' can be read by its group (chmod 600 it)"},
      {0604,
       "warning: credentials file '" + creds.path + "' can be read by every user (chmod 600 it)"},
      {0644,
       "warning: credentials file '" + creds.path + "' can be read by every user (chmod 600 it)"},
  };
  // One file goes through all the modes. For 0644 both group and others may read, and the wider
  // warning is the one expected.
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(creds.path.c_str(), c.mode), 0);
    EXPECT_EQ(camcast::recv::credentialsFileWarning(creds.path), c.warning) << std::oct << c.mode;
  }
}

TEST(HttpStart, ListensOnIpv6AndReportsTheBoundPort) {
  boost::asio::io_context io;
  camcast::recv::image_hub hub;
  camcast::recv::http_options options;
  options.address = "::1";
  options.port = 0;
  const camcast::recv::result<uint16_t> bound = camcast::recv::httpStart(io, options, hub);
  // A machine without IPv6 cannot give a meaningful result here, so the test is skipped and not
  // failed.
  if (!bound) GTEST_SKIP() << "no IPv6 loopback here: " << bound.error;
  const uint16_t port = bound.value;
  // Port 0 asks for any free port, so the result has to carry the real one, not the 0 that was
  // passed in.
  ASSERT_NE(port, 0);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_loopback;
  // This succeeds although io is never run: the kernel completes the handshake for a listening
  // socket before the program accepts it.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

}  // namespace
