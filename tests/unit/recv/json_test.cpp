// The JSON the receiver serves: the writer, and the camera list byte for byte
// (field names, their order and the number formats are what users read).

#include "recv/core/json.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "recv/core/cameras.h"

using namespace camcast::recv;

// Compares the text of jsonText and camerasJson with literal strings, so a changed order, name or
// number format fails. Members come out in the order they were added. kReceiverReals sets the
// decimals by member name: fps gets two, idle_s three and bytes_per_second none, so 1250999.6 is
// rounded to 1251000. A real without an entry, such as other, keeps its shortest form.
TEST(JsonText, MembersInOrderRealsWithTheirDecimals) {
  boost::json::object o;
  o["zeta"] = 1;
  o["alpha"] = "a\"b\\c\n";
  o["fps"] = 29.9749;
  o["idle_s"] = 0.02;
  o["bytes_per_second"] = 1250999.6;
  o["other"] = 0.1;
  o["big"] = uint64_t{18446744073709551615u};
  o["none"] = nullptr;
  o["list"] = {true, false, -3, 2.5};
  EXPECT_EQ(jsonText(o, kReceiverReals),
            "{\"zeta\":1,\"alpha\":\"a\\\"b\\\\c\\n\",\"fps\":29.97,\"idle_s\":0.020,"
            "\"bytes_per_second\":1251000,\"other\":0.1,\"big\":18446744073709551615,"
            "\"none\":null,\"list\":[true,false,-3,2.5]}");
  // Without decimals every real is in its shortest plain form.
  EXPECT_EQ(jsonText(boost::json::value{{"fps", 29.97}, {"x", 1e21}}),
            "{\"fps\":29.97,\"x\":1e+21}");
  // What it writes reads back.
  const boost::json::value back = boost::json::parse(jsonText(o, kReceiverReals));
  EXPECT_EQ(back.at("alpha").as_string(), "a\"b\\c\n");
  // This is the largest uint64_t; passing through a double on the way would change it.
  EXPECT_EQ(back.at("big").as_uint64(), 18446744073709551615u);
}

TEST(JsonText, TheCameraListAsItHasAlwaysBeenWritten) {
  using namespace std::chrono_literals;
  camera_registry reg;
  camera_options options;
  // A camera named in the options is listed, and is the primary, before it has sent anything: its
  // counts are 0 and its times null.
  options.names.push_back(parseCameraName("10.0.0.2=door").value);
  ASSERT_TRUE(camerasInit(reg, options));
  // Fixed times make the text the same on every run.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  camera* c = cameraFor(reg, parseAddress("::1")->bytes, t0);
  ASSERT_NE(c, nullptr);
  // 1714564800 is 2024-05-01T12:00:00Z, and the 250 ms appear as .250 in last_image_time. This
  // wall clock time is only shown; idle_s comes from the steady clock.
  const auto when = std::chrono::system_clock::from_time_t(1714564800) + 250ms;
  cameraImage(reg, *c, std::make_shared<const std::vector<uint8_t>>(100), 1, when, 320, 240, "udp",
              t0);
  // Asked 20 ms after the image, hence idle_s 0.020. A single image gives no rate yet, so fps is
  // 0.00. The id of ::1 has dashes in place of the colons, which keeps it usable in the paths.
  EXPECT_EQ(
      camerasJson(reg, t0 + 20ms),
      "{\"primary\":\"door\",\"max_cameras\":16,\"cameras_refused\":0,\"cameras_forgotten\":0,"
      "\"cameras\":["
      "{\"id\":\"door\",\"address\":\"10.0.0.2\",\"named\":true,\"transport\":null,"
      "\"online\":false,\"width\":0,\"height\":0,\"fps\":0.00,\"images\":0,\"dropped\":0,"
      "\"fragments_lost\":0,\"connection_warnings\":0,\"last_image_time\":null,"
      "\"idle_s\":null,\"page\":\"camera/door/\",\"stream\":\"camera/door/stream.mjpg\","
      "\"snapshot\":\"camera/door/snapshot.jpg\",\"stats\":\"camera/door/stats.json\"},"
      "{\"id\":\"ip6---1\",\"address\":\"::1\",\"named\":false,\"transport\":\"udp\","
      "\"online\":true,\"width\":320,\"height\":240,\"fps\":0.00,\"images\":1,\"dropped\":0,"
      "\"fragments_lost\":0,\"connection_warnings\":0,"
      "\"last_image_time\":\"2024-05-01T12:00:00.250Z\",\"idle_s\":0.020,"
      "\"page\":\"camera/ip6---1/\",\"stream\":\"camera/ip6---1/stream.mjpg\","
      "\"snapshot\":\"camera/ip6---1/snapshot.jpg\",\"stats\":\"camera/ip6---1/stats.json\"}"
      "]}");
}
