// Who gets a sender slot, and whom to forget to make room.

#include "recv/ingest/sender_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>
namespace {

using namespace camcast::recv;
using namespace std::chrono_literals;
using table = sender_table<int>;
using outcome = table::outcome;
const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;

table::address_bytes addr(uint8_t last) {
  table::address_bytes a{};
  a[10] = a[11] = 0xFF;
  a[12] = 127;
  a[15] = last;
  return a;
}

TEST(SenderTable, AFullPoolForgetsThoseThatNeverDeliveredFirstAndLongestIdleAmongThem) {
  table t({.max_udp = 3, .max_tcp = 3, .max_tcp_per_address = 3, .stale = 10s});
  std::vector<int> gone;
  ASSERT_EQ(t.admit(1, slot_pool::udp, addr(1), t0, gone), outcome::admitted);
  ASSERT_EQ(t.admit(2, slot_pool::udp, addr(2), t0 + 1s, gone), outcome::admitted);
  ASSERT_EQ(t.admit(3, slot_pool::udp, addr(3), t0 + 2s, gone), outcome::admitted);
  t.delivered(1, t0 + 3s);  // a camera
  t.touch(2, t0 + 4s);      // 3 is now the longest idle of those without an image
  EXPECT_EQ(t.admit(1, slot_pool::udp, addr(1), t0 + 4s, gone), outcome::known);
  EXPECT_EQ(t.admit(4, slot_pool::udp, addr(4), t0 + 5s, gone), outcome::admitted);
  EXPECT_EQ(gone, std::vector<int>{3});
  EXPECT_EQ(t.admit(5, slot_pool::udp, addr(5), t0 + 6s, gone), outcome::admitted);
  EXPECT_EQ(gone, (std::vector<int>{3, 2}));
  EXPECT_TRUE(t.contains(1));
  EXPECT_EQ(t.count(slot_pool::udp), 3u);
}

TEST(SenderTable, ADeliveringSenderIsNeverForgottenForANewcomer) {
  table t({.max_udp = 2, .max_tcp = 2, .max_tcp_per_address = 2, .stale = 10s});
  std::vector<int> gone;
  t.admit(1, slot_pool::udp, addr(1), t0, gone);
  t.admit(2, slot_pool::udp, addr(2), t0, gone);
  t.delivered(1, t0 + 1s);
  t.delivered(2, t0 + 1s);
  // A flood of new addresses, each bounded: none gets in while both deliver.
  for (int k = 0; k < 1000; ++k)
    EXPECT_EQ(t.admit(100 + k, slot_pool::udp, addr(static_cast<uint8_t>(k)), t0 + 2s, gone),
              outcome::refused);
  EXPECT_TRUE(gone.empty());
  // Once one has been idle past the stale time it may go; the other, still
  // sending, stays.
  t.touch(2, t0 + 11s);
  EXPECT_EQ(t.admit(7, slot_pool::udp, addr(7), t0 + 12s, gone), outcome::admitted);
  EXPECT_EQ(gone, std::vector<int>{1});
}

TEST(SenderTable, TcpAndUdpAreBoundedApartAndSoIsOneAddress) {
  table t({.max_udp = 2, .max_tcp = 4, .max_tcp_per_address = 2, .stale = 10s});
  std::vector<int> gone;
  t.admit(1, slot_pool::udp, addr(1), t0, gone);
  t.admit(2, slot_pool::udp, addr(2), t0, gone);
  // UDP full; TCP is not touched by it, nor does it touch UDP.
  EXPECT_EQ(t.admit(10, slot_pool::tcp, addr(9), t0 + 1s, gone), outcome::admitted);
  EXPECT_EQ(t.admit(11, slot_pool::tcp, addr(9), t0 + 2s, gone), outcome::admitted);
  EXPECT_TRUE(gone.empty());
  t.delivered(10, t0 + 3s);
  // A third connection from address 9 takes the place of its own idle one
  // without an image (11), not of anyone else's.
  EXPECT_EQ(t.admit(12, slot_pool::tcp, addr(9), t0 + 4s, gone), outcome::admitted);
  EXPECT_EQ(gone, std::vector<int>{11});
  EXPECT_EQ(t.connectionsFrom(addr(9)), 2u);
  t.delivered(12, t0 + 4s);
  // Both deliver: a fourth one from that address is refused, other addresses come in.
  EXPECT_EQ(t.admit(13, slot_pool::tcp, addr(9), t0 + 5s, gone), outcome::refused);
  EXPECT_EQ(t.admit(14, slot_pool::tcp, addr(8), t0 + 5s, gone), outcome::admitted);
  EXPECT_EQ(t.count(slot_pool::udp), 2u);
  EXPECT_EQ(t.count(slot_pool::tcp), 3u);
  t.remove(14);
  EXPECT_EQ(t.connectionsFrom(addr(8)), 0u);
  EXPECT_FALSE(t.contains(14));
}

TEST(SenderTable, RecencyInActivityOrderAndClosedConnectionsGoFirst) {
  table t({.max_udp = 8, .max_tcp = 5, .max_tcp_per_address = 8, .stale = 10s});
  std::vector<int> gone;
  for (int k = 0; k < 5; ++k)
    t.admit(k, slot_pool::tcp, addr(1), t0 + std::chrono::seconds(k), gone);
  t.admit(9, slot_pool::udp, addr(9), t0 + 10s, gone);
  t.delivered(2, t0 + 20s);
  t.touch(0, t0 + 21s);
  EXPECT_EQ(t.mostRecent(3), (std::vector<int>{0, 2, 9}));
  EXPECT_EQ(t.mostRecent(100).size(), 6u);
  // A delivering connection that closed is kept, but leaves its address and
  // is the first to make room.
  t.disconnected(2);
  EXPECT_EQ(t.connectionsFrom(addr(1)), 4u);
  EXPECT_EQ(t.admit(5, slot_pool::tcp, addr(1), t0 + 22s, gone), outcome::admitted);
  EXPECT_EQ(gone, std::vector<int>{2});
}

TEST(SenderTable, AFloodOfNewAddressesIntoARealSizeTableNeverDisplacesACamera) {
  // 50000 slots, 200000 new addresses: each newcomer takes the place of the
  // longest idle one without an image, never the camera's.
  table t({.max_udp = 50000, .max_tcp = 1, .max_tcp_per_address = 1, .stale = 10s});
  std::vector<int> gone;
  for (int k = 0; k < 200000; ++k) {
    t.admit(k, slot_pool::udp, addr(0), t0 + std::chrono::milliseconds(k), gone);
    if (k == 10) t.delivered(10, t0 + std::chrono::milliseconds(k));
  }
  EXPECT_EQ(t.count(slot_pool::udp), 50000u);
  EXPECT_EQ(gone.size(), 150000u);
  EXPECT_TRUE(t.contains(10));
  EXPECT_EQ(gone.front(), 0);
}

TEST(SenderTable, ANamedAddressHasSlotsOfItsOwnThatNoneCompetesFor) {
  const table::address_bytes named = addr(1);
  table t(
      {.max_udp = 2, .max_tcp = 2, .max_tcp_per_address = 2, .stale = 10s, .reserved = {named}});
  std::vector<int> gone;
  // Two delivering strangers fill each pool.
  for (int k = 1; k <= 2; ++k) {
    ASSERT_EQ(t.admit(k, slot_pool::udp, addr(static_cast<uint8_t>(100 + k)), t0, gone),
              outcome::admitted);
    ASSERT_EQ(t.admit(10 + k, slot_pool::tcp, addr(static_cast<uint8_t>(200 + k)), t0, gone),
              outcome::admitted);
    t.delivered(k, t0);
    t.delivered(10 + k, t0);
  }
  // The named address comes in over both, beside them, forgetting nobody.
  EXPECT_EQ(t.admit(100, slot_pool::udp, named, t0 + 1s, gone), outcome::admitted);
  EXPECT_EQ(t.admit(101, slot_pool::tcp, named, t0 + 1s, gone), outcome::admitted);
  EXPECT_EQ(t.admit(102, slot_pool::tcp, named, t0 + 1s, gone), outcome::admitted);
  EXPECT_TRUE(gone.empty());
  EXPECT_EQ(t.count(slot_pool::udp), 2u);  // the pools hold the strangers only
  EXPECT_EQ(t.count(slot_pool::tcp), 2u);
  // Its own connections are still bounded: a third one replaces the one
  // that never delivered.
  t.delivered(101, t0 + 2s);
  EXPECT_EQ(t.admit(103, slot_pool::tcp, named, t0 + 3s, gone), outcome::admitted);
  EXPECT_EQ(gone, std::vector<int>{102});
  // A stranger still finds the pool full, and never takes a named slot.
  EXPECT_EQ(t.admit(200, slot_pool::udp, addr(150), t0 + 3s, gone), outcome::refused);
  // A camcast restart: the connection closes and a new one comes.
  t.disconnected(101);
  EXPECT_EQ(t.admit(104, slot_pool::tcp, named, t0 + 4s, gone), outcome::admitted);
  // Listed with the rest.
  const std::vector<int> recent = t.mostRecent(10);
  EXPECT_NE(std::find(recent.begin(), recent.end(), 100), recent.end());
  t.remove(100);
  EXPECT_FALSE(t.contains(100));
  EXPECT_EQ(t.admit(105, slot_pool::udp, named, t0 + 5s, gone), outcome::admitted);
}

}  // namespace
