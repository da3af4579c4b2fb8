// The receiver's one address type: its parse, its text, the IPv4-mapped
// check, and the bytes of a socket's address.

#include "recv/core/address.h"

#include <gtest/gtest.h>

using namespace camcast::recv;

TEST(Address, ParsedToBytesAndNormalText) {
  const struct {
    const char* text;
    bool ok;
    bool v4;
    const char* shown;   // addressText of the bytes
    const char* normal;  // parsed text, for a socket to bind
  } cases[] = {
      {"127.0.0.1", true, true, "127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", true, true, "0.0.0.0", "0.0.0.0"},
      {"::1", true, false, "::1", "::1"},
      {"[::1]", true, false, "::1", "::1"},
      {"::", true, false, "::", "::"},
      {"::ffff:192.0.2.7", true, true, "192.0.2.7", "::ffff:192.0.2.7"},
      {"2001:DB8:0:0:1:0:0:1", true, false, "2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
      {"", false, false, "", ""},
      {"[]", false, false, "", ""},
      {"localhost", false, false, "", ""},
      {"1.2.3", false, false, "", ""},
      {"256.0.0.1", false, false, "", ""},
      {"[127.0.0.1", false, false, "", ""},
      {"::1::2", false, false, "", ""},
  };
  for (const auto& c : cases) {
    const std::optional<parsed_address> p = parseAddress(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (!p) continue;
    EXPECT_EQ(isV4Mapped(p->bytes), c.v4) << c.text;
    EXPECT_EQ(addressText(p->bytes), c.shown) << c.text;
    EXPECT_EQ(p->text, c.normal) << c.text;
  }
}

TEST(Address, IPv4IsKeptInItsMappedForm) {
  const ip_address expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 2};
  EXPECT_EQ(parseAddress("10.0.0.2")->bytes, expected);
  EXPECT_EQ(parseAddress("::ffff:10.0.0.2")->bytes, expected);
  EXPECT_EQ(addressOf(boost::asio::ip::make_address("10.0.0.2")), expected);
  EXPECT_EQ(addressOf(boost::asio::ip::make_address("::ffff:10.0.0.2")), expected);
  const ip_address loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(addressOf(boost::asio::ip::make_address("::1")), loopback6);
  EXPECT_FALSE(isV4Mapped(loopback6));
}

TEST(Address, AZoneIsKeptInTheTextNotInTheBytes) {
  const std::optional<parsed_address> p = parseAddress("fe80::1%1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes, parseAddress("fe80::1")->bytes);
  EXPECT_EQ(addressText(p->bytes), "fe80::1");
  EXPECT_NE(p->text.find('%'), std::string::npos) << p->text;
}
