// Who may send at all: --allow networks and --only-named.

#include "recv/ingest/sender_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace camcast::recv;

// Tests the sender filter in two steps: network texts are parsed and matched against addresses,
// then the allow list and the named list are combined. The helpers fill the 16 address bytes by
// hand, so the expected values do not come from the parser under test. IPv4 addresses take the
// mapped form ::ffff:a.b.c.d, which lets both families stand in one table of cases.
ip_address v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  ip_address x{};
  x[10] = x[11] = 0xFF;
  x[12] = a;
  x[13] = b;
  x[14] = c;
  x[15] = d;
  return x;
}

// Sets the leading bytes and leaves the rest zero: {0xfe, 0x80} is fe80::. The length is not
// checked, so head may hold at most 16 bytes.
ip_address v6(std::initializer_list<uint8_t> head) {
  ip_address x{};
  size_t i = 0;
  for (uint8_t b : head) x[i++] = b;
  return x;
}

TEST(SenderFilter, NetworksAreParsedAndMatched) {
  struct {
    const char* text;
    std::vector<ip_address> in, out;
  } cases[] = {
      {"10.0.0.0/8", {v4(10, 0, 0, 0), v4(10, 255, 1, 2)}, {v4(11, 0, 0, 0), v4(9, 255, 255, 255)}},
      {"192.168.1.64/26",
       {v4(192, 168, 1, 64), v4(192, 168, 1, 127)},
       {v4(192, 168, 1, 63), v4(192, 168, 1, 128)}},
      {"127.0.0.2", {v4(127, 0, 0, 2)}, {v4(127, 0, 0, 3)}},
      {"0.0.0.0/0", {v4(1, 2, 3, 4), v4(255, 255, 255, 255)}, {v6({0xfd})}},
      {"fd00::/8", {v6({0xfd}), v6({0xfd, 0x12, 0x34})}, {v6({0xfe}), v4(10, 0, 0, 1)}},
      {"[fe80::]/10", {v6({0xfe, 0x80}), v6({0xfe, 0xbf})}, {v6({0xfe, 0xc0})}},
      {"::/0", {v6({0x20, 0x01}), v4(10, 0, 0, 1)}, {}},
  };
  for (const auto& c : cases) {
    const result<network> n = parseNetwork(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error;
    for (const auto& a : c.in) EXPECT_TRUE(networkContains(n.value, a)) << c.text;
    for (const auto& a : c.out) EXPECT_FALSE(networkContains(n.value, a)) << c.text;
  }
  for (const char* bad : {"10.0.0.0/33", "10.0.0.1/8", "nonsense", "::1/129", "10.0.0.0/",
                          "10.0.0.0/x", "/8", "fd00::1/64", "10.0.0.0/-1"}) {
    const result<network> n = parseNetwork(bad);
    EXPECT_FALSE(n) << bad;
    if (!n) {
      EXPECT_NE(n.error.find(std::string("'") + bad + "'"), std::string::npos) << n.error;
    }
  }
}

TEST(SenderFilter, OnlyNamedAndAllowTogetherBothHold) {
  sender_filter f;
  EXPECT_FALSE(f.active());
  EXPECT_TRUE(f.allows(v4(1, 2, 3, 4)));
  f.named = {v4(10, 0, 0, 2), v4(192, 168, 0, 9)};
  f.only_named = true;
  EXPECT_TRUE(f.active());
  EXPECT_TRUE(f.allows(v4(10, 0, 0, 2)));
  EXPECT_FALSE(f.allows(v4(10, 0, 0, 3)));
  f.allow.push_back(parseNetwork("10.0.0.0/8").value);
  EXPECT_TRUE(f.allows(v4(10, 0, 0, 2)));
  EXPECT_FALSE(f.allows(v4(192, 168, 0, 9)));  // named, but outside every network
  f.only_named = false;
  EXPECT_TRUE(f.allows(v4(10, 9, 9, 9)));
  EXPECT_FALSE(f.allows(v4(11, 0, 0, 1)));
}

}  // namespace
