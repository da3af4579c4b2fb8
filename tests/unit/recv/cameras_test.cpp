// The camera registry: ids from addresses, --name, places and timeouts, the
// first camera, TCP connection warnings and the JSON list.

#include <gtest/gtest.h>

#include <sstream>

#include "recv/core/cameras.h"
#include "support/json.h"

using namespace camcast::recv;
using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

namespace {

ip_address addressOf(const std::string& text) {
  const result<camera_name> n = parseCameraName(text + "=x");
  EXPECT_TRUE(n) << n.error;
  return n.value.address;
}

using support::jsonArray;
using support::jsonGet;
using support::parseJson;

auto jpegOf(uint8_t mark) {
  return std::make_shared<const std::vector<uint8_t>>(
      std::vector<uint8_t>{0xFF, 0xD8, mark, 0xFF, 0xD9});
}

// One image of address, made a camera when new; false when refused.
bool image(camera_registry& reg, const std::string& address, steady::time_point now,
           uint8_t mark = 0) {
  camera* c = cameraFor(reg, addressOf(address), now);
  if (!c) return false;
  cameraImage(reg, *c, jpegOf(mark), mark, std::chrono::system_clock::now(), 320, 240, "udp", now);
  return true;
}

TEST(CameraId, FromTheAddress) {
  const struct {
    const char* address;
    const char* id;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4-mapped shows as IPv4
      {"::1", "ip6---1"},
      {"[::1]", "ip6---1"},
      {"fe80::2", "ip6-fe80--2"},
      {"2001:DB8:0:0:1:0:0:1",
       "ip6-2001-db8--1-0-0-1"},  // compressed and lower case, so always the same
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cameraIdOf(addressOf(c.address)), c.id) << c.address;
  }
  // With several ports, the port behind the address's id.
  EXPECT_EQ(cameraIdOf(addressOf("10.0.0.1"), 5001), "10.0.0.1_5001");
  EXPECT_EQ(cameraIdOf(addressOf("::1"), 5001), "ip6---1_5001");
  EXPECT_EQ(cameraIdOf(addressOf("10.0.0.1"), 0), "10.0.0.1");
}

TEST(CameraName, ParsedAndChecked) {
  const struct {
    const char* text;
    bool ok;
    const char* name;
    int port = 0;
  } cases[] = {
      {"127.0.0.2=door", true, "door"},
      {"127.0.0.2:5001=back", true, "back", 5001},
      {"[::1]:5001=back", true, "back", 5001},
      {"[::1]=back", true, "back", 0},
      {"::1:5001=back", true, "back", 0},  // a bare IPv6 address has no port
      {"127.0.0.2:0=back", false, ""},
      {"127.0.0.2:65536=back", false, ""},
      {"127.0.0.2:=back", false, ""},
      {"127.0.0.2:50a=back", false, ""},
      {"[::1]:=back", false, ""},
      {"[::1]=Desk_2", true, "Desk_2"},
      {"::1=a-b", true, "a-b"},
      {"10.0.0.1=", false, ""},
      {"10.0.0.1=a.b", false, ""},  // a dot would look like an IPv4 id
      {"10.0.0.1=a/b", false, ""},
      {"10.0.0.1=ip6-1", false, ""},  // would look like an IPv6 id
      {"10.0.0.1=caf\xc3\xa9", false, ""},
      {"door", false, ""},
      {"host.example=door", false, ""},  // numeric addresses only
      {"10.0.0.1=door=x", false, ""},
  };
  for (const auto& c : cases) {
    const result<camera_name> n = parseCameraName(c.text);
    EXPECT_EQ(n.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(n.value.name, c.name) << c.text;
      EXPECT_EQ(n.value.port, c.port) << c.text;
    }
  }
  EXPECT_TRUE(cameraNameValid(std::string(64, 'a')));
  EXPECT_FALSE(cameraNameValid(std::string(65, 'a')));
}

TEST(CameraRegistry, NamesGivenTwiceOrTooManyAreRefused) {
  camera_registry reg;
  camera_options o;
  o.names = {{addressOf("10.0.0.1"), "a"}, {addressOf("10.0.0.1"), "b"}};
  result<> r = camerasInit(reg, o);
  EXPECT_NE(r.error.find("two names"), std::string::npos) << r.error;
  o.names = {{addressOf("10.0.0.1"), "a"}, {addressOf("10.0.0.2"), "a"}};
  r = camerasInit(reg, o);
  EXPECT_NE(r.error.find("two addresses"), std::string::npos) << r.error;
  o.max_cameras = 1;
  o.names = {{addressOf("10.0.0.1"), "a"}, {addressOf("10.0.0.2"), "b"}};
  r = camerasInit(reg, o);
  EXPECT_NE(r.error.find("--max-cameras"), std::string::npos) << r.error;
}

TEST(CameraRegistry, OneCameraPerAddressWithItsOwnImages) {
  camera_registry reg;
  ASSERT_TRUE(camerasInit(reg, {}));
  const steady::time_point t0{seconds(100)};
  ASSERT_TRUE(image(reg, "127.0.0.2", t0, 1));
  ASSERT_TRUE(image(reg, "127.0.0.3", t0, 2));
  ASSERT_TRUE(image(reg, "127.0.0.2", t0 + milliseconds(10), 3));
  ASSERT_EQ(reg.cameras.size(), 2u);
  EXPECT_EQ((*cameraById(reg, "127.0.0.2")->jpeg.get())[2], 3);
  EXPECT_EQ((*cameraById(reg, "127.0.0.3")->jpeg.get())[2], 2);
  EXPECT_EQ(cameraById(reg, "127.0.0.2")->images, 2u);
  EXPECT_EQ(cameraById(reg, "nothing"), nullptr);
}

TEST(CameraRegistry, WithSeveralPortsACameraIsAnAddressAndAPort) {
  camera_registry reg;
  camera_options o;
  // One board: front named by address and port, the address's other ports
  // under one name of their own; another board named for its address alone.
  o.names = {{addressOf("10.0.0.1"), "front", 5000},
             {addressOf("10.0.0.1"), "back", 5001},
             {addressOf("10.0.0.2"), "shed"}};
  ASSERT_TRUE(camerasInit(reg, o));
  const steady::time_point t0{seconds(100)};
  struct arrival {
    const char* address;
    uint16_t port;
    const char* id;
  } arrivals[] = {
      {"10.0.0.1", 5000, "front"},
      {"10.0.0.1", 5001, "back"},
      {"10.0.0.1", 5002, "10.0.0.1_5002"},  // unnamed: address and port
      {"10.0.0.2", 5000, "shed"},
      {"10.0.0.2", 5001, "shed"},  // the address's name on any port
      {"10.0.0.3", 5000, "10.0.0.3_5000"},
      {"10.0.0.3", 5001, "10.0.0.3_5001"},
  };
  uint8_t mark = 0;
  for (const auto& a : arrivals) {
    SCOPED_TRACE(std::string(a.address) + ":" + std::to_string(a.port));
    camera* c = cameraFor(reg, addressOf(a.address), t0, a.port);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id, a.id);
    ++mark;
    cameraImage(reg, *c, jpegOf(mark), mark, std::chrono::system_clock::now(), 320, 240, "udp", t0);
    EXPECT_EQ(cameraFind(reg, addressOf(a.address), a.port), c);
  }
  EXPECT_EQ(reg.cameras.size(), 6u);
  EXPECT_EQ(cameraById(reg, "shed")->images, 2u);
  EXPECT_EQ((*cameraById(reg, "back")->jpeg.get())[2], 2);
  // Drops, lost fragments and TCP connections count for the address and port.
  cameraDropped(reg, addressOf("10.0.0.1"), t0, {}, 5001);
  cameraLost(reg, addressOf("10.0.0.1"), 3, 5001);
  EXPECT_EQ(cameraById(reg, "back")->dropped, 1u);
  EXPECT_EQ(cameraById(reg, "back")->fragments_lost, 3u);
  EXPECT_EQ(cameraById(reg, "front")->dropped, 0u);
  cameraConnectionOpened(reg, addressOf("10.0.0.1"), 5000);
  cameraConnectionOpened(reg, addressOf("10.0.0.1"), 5001);  // another camera: no warning
  EXPECT_EQ(cameraById(reg, "front")->connection_warnings, 0u);
  EXPECT_EQ(cameraById(reg, "back")->connection_warnings, 0u);
  cameraConnectionOpened(reg, addressOf("10.0.0.1"), 5001);
  EXPECT_EQ(cameraById(reg, "back")->connection_warnings, 1u);
  const auto json = parseJson(cameraJson(reg, *cameraById(reg, "10.0.0.1_5002"), t0));
  EXPECT_EQ(jsonGet<int>(json, "port"), 5002);
  EXPECT_EQ(jsonGet<std::string>(json, "address"), "10.0.0.1");
  // Naming one address and port twice is refused.
  o.names = {{addressOf("10.0.0.1"), "a", 5000}, {addressOf("10.0.0.1"), "b", 5000}};
  EXPECT_NE(camerasInit(reg, o).error.find("two names"), std::string::npos);
  o.names = {{addressOf("10.0.0.1"), "a", 5000}, {addressOf("10.0.0.1"), "b"}};
  EXPECT_TRUE(camerasInit(reg, o));
}

TEST(CameraRegistry, OfflineAfterTheTimeoutAndForgottenOnlyForRoom) {
  camera_registry reg;
  camera_options o;
  o.max_cameras = 3;
  o.timeout = seconds(60);
  o.names = {{addressOf("10.0.0.9"), "never"}};
  ASSERT_TRUE(camerasInit(reg, o));
  const steady::time_point t0{seconds(100)};
  EXPECT_FALSE(cameraOnline(reg, *cameraById(reg, "never"), t0));  // named, never sent
  ASSERT_TRUE(image(reg, "10.0.0.1", t0));
  ASSERT_TRUE(image(reg, "10.0.0.2", t0 + seconds(10)));
  // Full with one named and two online cameras: a new address is refused.
  EXPECT_FALSE(image(reg, "10.0.0.3", t0 + seconds(30)));
  EXPECT_EQ(reg.cameras_refused, 1u);
  camera* first = cameraById(reg, "10.0.0.1");
  EXPECT_TRUE(cameraOnline(reg, *first, t0 + seconds(59)));
  EXPECT_FALSE(cameraOnline(reg, *first, t0 + seconds(60)));
  // Offline cameras stay listed until room is needed; then the one silent the
  // longest goes, never the named one.
  EXPECT_EQ(reg.cameras.size(), 3u);
  ASSERT_TRUE(image(reg, "10.0.0.3", t0 + seconds(75)));
  EXPECT_EQ(reg.cameras_forgotten, 1u);
  EXPECT_EQ(cameraById(reg, "10.0.0.1"), nullptr);
  EXPECT_NE(cameraById(reg, "10.0.0.2"), nullptr);
  EXPECT_NE(cameraById(reg, "never"), nullptr);
  // A camera that comes back keeps its id.
  ASSERT_TRUE(image(reg, "10.0.0.1", t0 + seconds(200)));
  EXPECT_NE(cameraById(reg, "10.0.0.1"), nullptr);
}

TEST(CameraRegistry, NewestImagesAreCountedInTheBudget) {
  memory_budget budget;
  camera_registry reg;
  reg.budget = &budget;
  camera_options o;
  o.max_cameras = 2;
  o.timeout = seconds(1);
  ASSERT_TRUE(camerasInit(reg, o));
  ASSERT_EQ(reg.budget, &budget);
  const steady::time_point t0{seconds(100)};
  ASSERT_TRUE(image(reg, "10.0.0.1", t0));
  ASSERT_TRUE(image(reg, "10.0.0.2", t0));
  EXPECT_EQ(budget.pinned(), 10u);                              // two images of 5 bytes
  ASSERT_TRUE(image(reg, "10.0.0.1", t0 + milliseconds(500)));  // replaces its own
  EXPECT_EQ(budget.pinned(), 10u);
  ASSERT_TRUE(image(reg, "10.0.0.3", t0 + seconds(3)));  // takes an offline camera's place
  EXPECT_EQ(reg.cameras_forgotten, 1u);
  EXPECT_EQ(budget.pinned(), 10u);
  reg.cameras.clear();
  EXPECT_EQ(budget.pinned(), 0u);
}

TEST(CameraRegistry, PrimaryIsTheFirstNameElseTheFirstToSend) {
  const steady::time_point t0{seconds(100)};
  {
    camera_registry reg;
    ASSERT_TRUE(camerasInit(reg, {}));
    EXPECT_EQ(cameraPrimary(reg), nullptr);
    ASSERT_TRUE(image(reg, "10.0.0.5", t0));
    ASSERT_TRUE(image(reg, "10.0.0.1", t0 + seconds(1)));
    EXPECT_EQ(cameraPrimary(reg)->id, "10.0.0.5");
    ASSERT_TRUE(image(reg, "10.0.0.1", t0 + seconds(120)));  // 10.0.0.5 offline: still the first
    EXPECT_EQ(cameraPrimary(reg)->id, "10.0.0.5");
  }
  {
    camera_registry reg;
    camera_options o;
    o.names = {{addressOf("10.0.0.7"), "second"}, {addressOf("10.0.0.6"), "third"}};
    ASSERT_TRUE(camerasInit(reg, o));
    ASSERT_TRUE(image(reg, "10.0.0.6", t0));
    EXPECT_EQ(cameraPrimary(reg)->id, "second");  // the first --name, even before it sends
    EXPECT_EQ(cameraFor(reg, addressOf("10.0.0.6"), t0)->id, "third");
  }
}

TEST(CameraRegistry, TwoConnectionsAtOnceFromOneAddressWarn) {
  camera_registry reg;
  ASSERT_TRUE(camerasInit(reg, {}));
  const steady::time_point t0{seconds(100)};
  const auto a = addressOf("10.0.0.1");
  // One after the other (a restart) is no warning.
  cameraConnectionOpened(reg, a);
  cameraConnectionClosed(reg, a);
  cameraConnectionOpened(reg, a);
  // A second one while the first is open, before the address is a camera.
  cameraConnectionOpened(reg, a);
  ASSERT_TRUE(image(reg, "10.0.0.1", t0));
  EXPECT_EQ(cameraById(reg, "10.0.0.1")->connection_warnings, 1u);
  cameraConnectionOpened(reg, a);  // a third
  EXPECT_EQ(cameraById(reg, "10.0.0.1")->connection_warnings, 2u);
  for (int i = 0; i < 3; ++i) cameraConnectionClosed(reg, a);
  EXPECT_TRUE(reg.tcp_peers.empty());
}

TEST(CameraRegistry, Json) {
  camera_registry reg;
  camera_options o;
  o.names = {{addressOf("10.0.0.9"), "door"}};
  ASSERT_TRUE(camerasInit(reg, o));
  const steady::time_point t0{seconds(100)};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(image(reg, "::1", t0 + milliseconds(100 * i)));
  cameraDropped(reg, addressOf("::1"), t0 + milliseconds(950));
  cameraLost(reg, addressOf("::1"), 3);
  cameraDropped(reg, addressOf("10.9.9.9"), t0);  // no camera: not made, not counted
  cameraLost(reg, addressOf("10.9.9.9"), 3);

  const auto tree = parseJson(camerasJson(reg, t0 + milliseconds(1000)));
  EXPECT_EQ(jsonGet<std::string>(tree, "primary"), "door");
  EXPECT_EQ(jsonGet<int>(tree, "max_cameras"), 16);
  std::vector<boost::json::value> cams;
  for (const auto& v : jsonArray(tree, "cameras")) cams.push_back(v);
  ASSERT_EQ(cams.size(), 2u);
  EXPECT_EQ(jsonGet<std::string>(cams[0], "id"), "door");
  EXPECT_FALSE(jsonGet<bool>(cams[0], "online"));
  EXPECT_TRUE(cams[0].at("transport").is_null());
  EXPECT_TRUE(cams[0].at("last_image_time").is_null());
  const auto& six = cams[1];
  EXPECT_EQ(jsonGet<std::string>(six, "id"), "ip6---1");
  EXPECT_EQ(jsonGet<std::string>(six, "address"), "::1");
  EXPECT_TRUE(jsonGet<bool>(six, "online"));
  EXPECT_EQ(jsonGet<std::string>(six, "transport"), "udp");
  EXPECT_EQ(jsonGet<int>(six, "width"), 320);
  EXPECT_EQ(jsonGet<int>(six, "height"), 240);
  EXPECT_NEAR(jsonGet<double>(six, "fps"), 10.0, 0.01);
  EXPECT_EQ(jsonGet<int>(six, "images"), 10);
  EXPECT_EQ(jsonGet<int>(six, "dropped"), 1);
  EXPECT_EQ(jsonGet<int>(six, "fragments_lost"), 3);
  EXPECT_EQ(jsonGet<std::string>(six, "stream"), "camera/ip6---1/stream.mjpg");
  EXPECT_EQ(jsonGet<std::string>(six, "page"), "camera/ip6---1/");
  EXPECT_EQ(cameraById(reg, "10.9.9.9"), nullptr);
}

}  // namespace
