// The route table: what route() answers each request with, before a session
// writes it.

#include "recv/http/routes.h"

#include "recv/http/camera_pages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace camcast::recv;
namespace bhttp = boost::beast::http;

// Puts requests built in memory through route() and checks which kind of reply comes back and what
// it holds; the io_context is never run. Each test makes its own fixture, whose hub starts without
// an image. publish() gives the hub an image under a camera address, and later ask() calls see it
// through the server. Steps within a test depend on their order, as the hub, options and
// credentials carry over from one request to the next.
struct fixture {
  boost::asio::io_context io;
  image_hub hub;
  // Declared after io and hub because it is built from them: members are destroyed in reverse
  // order, so both outlive it.
  http_server server{io, hub, http_options{}};

  fixture() { EXPECT_TRUE(camerasInit(hub.cameras, {})); }

  reply ask(const std::string& target, bhttp::verb method = bhttp::verb::get) {
    http_request message(method, target, 11);
    return route(requestOf(message), server);
  }

  void publish(const std::string& address) {
    published_image p;
    p.jpeg =
        std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
    // The parse result is used unchecked, so callers must pass an address that parses.
    p.address = parseAddress(address)->bytes;
    hub.publish(p);
  }
};

// std::get throws if the reply is of another kind, which fails the test. The reference points into
// r: a caller that passes a temporary must copy the result or finish with it in the same
// expression.
const text_reply& text(const reply& r) { return std::get<text_reply>(r); }

TEST(Routes, EachPathItsKindOfReply) {
  fixture f;
  EXPECT_EQ(std::get<page_reply>(f.ask("/")).html, gridPage());
  EXPECT_EQ(std::get<page_reply>(f.ask("/index.html?x=1")).html, gridPage());
  EXPECT_EQ(std::get<json_reply>(f.ask("/stats.json")).body, "{}");  // no statistics given
  EXPECT_TRUE(std::holds_alternative<json_reply>(f.ask("/cameras.json")));
  const stream_reply first = std::get<stream_reply>(f.ask("/stream.mjpg"));
  EXPECT_EQ(first.camera, "");
  EXPECT_FALSE(first.all);
  EXPECT_TRUE(std::get<stream_reply>(f.ask("/cameras.mjpg")).all);
  EXPECT_EQ(text(f.ask("/nothing")).status, bhttp::status::not_found);
  EXPECT_EQ(text(f.ask("/nothing")).body, "Not found\n");

  // No image yet: 503 with a hint when to ask again.
  const text_reply none = text(f.ask("/snapshot.jpg"));
  EXPECT_EQ(none.status, bhttp::status::service_unavailable);
  ASSERT_FALSE(none.headers.empty());
  EXPECT_EQ(none.headers[0].first, bhttp::field::retry_after);

  f.publish("127.0.0.2");
  EXPECT_EQ(std::get<snapshot_reply>(f.ask("/snapshot.jpg")).image.camera, "127.0.0.2");
  EXPECT_EQ(std::get<redirect_reply>(f.ask("/camera/127.0.0.2")).location, "127.0.0.2/");
  EXPECT_EQ(std::get<page_reply>(f.ask("/camera/127.0.0.2/")).html, cameraPage());
  EXPECT_EQ(std::get<stream_reply>(f.ask("/camera/127.0.0.2/stream.mjpg")).camera, "127.0.0.2");
  EXPECT_EQ(std::get<snapshot_reply>(f.ask("/camera/127.0.0.2/snapshot.jpg")).image.camera,
            "127.0.0.2");
  const std::string stats = std::get<json_reply>(f.ask("/camera/127.0.0.2/stats.json")).body;
  EXPECT_EQ(stats.rfind("{\"camera\":{\"id\":\"127.0.0.2\"", 0), 0u) << stats;
  // The image went straight to the hub, so the camera is known although no sender is listed for
  // it.
  EXPECT_NE(stats.find(",\"senders\":[]}"), std::string::npos) << stats;
  EXPECT_EQ(text(f.ask("/camera/127.0.0.2/other")).body, "Not found\n");
  EXPECT_EQ(text(f.ask("/camera/127.0.0.9/")).body, "No such camera\n");
}

TEST(Routes, MethodLoginAndViewerCapComeFirst) {
  fixture f;
  const text_reply post = text(f.ask("/", bhttp::verb::post));
  EXPECT_EQ(post.status, bhttp::status::method_not_allowed);
  ASSERT_EQ(post.headers.size(), 1u);
  EXPECT_EQ(post.headers[0].second, "GET, HEAD");
  EXPECT_TRUE(std::holds_alternative<page_reply>(f.ask("/", bhttp::verb::head)));

  // With a cap of 0 the first viewer is already one too many, so no stream has to be opened to
  // reach it.
  f.server.options.max_viewers = 0;
  const text_reply busy = text(f.ask("/stream.mjpg"));
  EXPECT_EQ(busy.status, bhttp::status::service_unavailable);
  EXPECT_TRUE(busy.close);
  // A HEAD request takes no viewer's place.
  EXPECT_TRUE(std::holds_alternative<stream_reply>(f.ask("/stream.mjpg", bhttp::verb::head)));

  f.server.credentials = "user:secret";
  EXPECT_EQ(text(f.ask("/")).status, bhttp::status::unauthorized);
  EXPECT_EQ(text(f.ask("/stats.json")).status, bhttp::status::unauthorized);
  http_request message(bhttp::verb::get, "/", 11);
  message.set(bhttp::field::authorization, "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_TRUE(std::holds_alternative<page_reply>(route(requestOf(message), f.server)));
}

}  // namespace
