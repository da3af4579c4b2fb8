#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "recv/descriptors.h"
#include "recv/core/memory_budget.h"
#include "recv/core/rate_report.h"
#include "recv/ingest/sender_table.h"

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

TEST(MemoryBudget, ImagesCountOnceHoweverManyHoldThem) {
  memory_budget b(1000);
  auto big = std::make_shared<const std::vector<uint8_t>>(600);
  auto small = std::make_shared<const std::vector<uint8_t>>(100);
  {
    pinned_image a(&b, big), c(&b, big), d(&b, small);
    EXPECT_EQ(b.pinned(), 700u);
    pinned_image moved = std::move(c);
    EXPECT_EQ(b.pinned(), 700u);
    a.reset();
    EXPECT_EQ(b.pinned(), 700u);  // moved still holds it
    b.reassemblyResized(0, 250);
    EXPECT_EQ(b.used(), 950u);
    EXPECT_TRUE(b.fits(50));
    EXPECT_FALSE(b.fits(51));
    b.reassemblyResized(250, 400);
    EXPECT_TRUE(b.over());
  }
  EXPECT_EQ(b.pinned(), 0u);
  EXPECT_EQ(b.reassembly(), 400u);
  EXPECT_FALSE(b.over());
}

TEST(MemoryBudget, TheStalledViewerHoldingTheMostGoesFirstNeverALiveOne) {
  memory_budget b;
  const uint64_t live = b.viewerAdd(), small = b.viewerAdd(), large = b.viewerAdd(),
                 fresh = b.viewerAdd();
  b.viewerWriting(live, 1 << 24, t0);
  b.viewerWritten(live, 1 << 24);  // keeps up: it finished its write
  b.viewerWriting(small, 1000, t0);
  b.viewerWriting(large, 5000, t0 + 1s);
  b.viewerWriting(fresh, 9000, t0 + 9s);  // writing, but not for long
  EXPECT_EQ(b.stalledViewer(t0 + 10s, 2s), large);
  b.viewerRemove(large);
  EXPECT_EQ(b.stalledViewer(t0 + 10s, 2s), small);
  b.viewerRemove(small);
  EXPECT_EQ(b.stalledViewer(t0 + 10s, 2s), std::nullopt);
  EXPECT_EQ(b.stalledViewer(t0 + 12s, 2s), fresh);
  EXPECT_EQ(b.viewers(), 2u);
}

TEST(MemoryBudget, MakingRoomDropsStalledViewersUntilItFits) {
  memory_budget b(100);
  b.stall = 1s;
  std::vector<pinned_image> held(3);
  std::vector<uint64_t> ids, dropped;
  for (size_t k = 0; k < 3; ++k) {
    ids.push_back(b.viewerAdd());
    held[k] = pinned_image(&b, std::make_shared<const std::vector<uint8_t>>(20 + 10 * k));
    b.viewerWriting(ids[k], held[k].size(), t0);
  }
  b.addViewerDropper([&](uint64_t id) {
    dropped.push_back(id);
    for (size_t k = 0; k < 3; ++k)
      if (ids[k] == id) held[k].reset();
  });
  b.reassemblyResized(0, 10);
  EXPECT_EQ(b.used(), 100u);
  EXPECT_TRUE(b.makeRoom(0, t0 + 2s));
  EXPECT_TRUE(dropped.empty());
  EXPECT_TRUE(b.makeRoom(45, t0 + 2s));  // the 40 and the 30 bytes go, the 20 stay
  EXPECT_EQ(dropped, (std::vector<uint64_t>{ids[2], ids[1]}));
  b.viewerWriting(ids[0], 20, t0 + 2s);  // progress: no longer stalled
  EXPECT_FALSE(b.makeRoom(71, t0 + 2s));
  EXPECT_EQ(b.viewers_dropped, 2u);
}

// Two HTTP servers on one budget (httpStart called twice): a stalled viewer
// of the first is still dropped after the second has started.
TEST(MemoryBudget, EveryServerOnTheBudgetIsAskedToDropItsOwnViewer) {
  memory_budget b(100);
  b.stall = 1s;
  const uint64_t first_viewer = b.viewerAdd();
  const uint64_t second_viewer = b.viewerAdd();
  pinned_image first_image(&b, std::make_shared<const std::vector<uint8_t>>(60));
  pinned_image second_image(&b, std::make_shared<const std::vector<uint8_t>>(30));
  b.viewerWriting(first_viewer, 60, t0);
  b.viewerWriting(second_viewer, 30, t0 + 5s);  // keeps up
  std::vector<uint64_t> asked_first, asked_second;
  b.addViewerDropper([&](uint64_t id) {
    asked_first.push_back(id);
    if (id == first_viewer) first_image.reset();
  });
  b.addViewerDropper([&](uint64_t id) {
    asked_second.push_back(id);
    if (id == second_viewer) second_image.reset();
  });
  EXPECT_TRUE(b.makeRoom(20, t0 + 5s));
  EXPECT_EQ(asked_first, std::vector<uint64_t>{first_viewer});
  EXPECT_EQ(asked_second, std::vector<uint64_t>{first_viewer});
  EXPECT_EQ(b.pinned(), 30u);
  EXPECT_EQ(b.viewers(), 1u);
  EXPECT_EQ(b.viewers_dropped, 1u);
}

TEST(RateLimitedReport, OnceAtFirstThenOncePerIntervalWithTheCount) {
  rate_limited_report r(5s);
  const std::string text = "HTTP accept: Too many open files";
  EXPECT_EQ(r.occurred(text, t0), text);
  for (int k = 1; k <= 49; ++k)
    EXPECT_EQ(r.occurred(text, t0 + std::chrono::milliseconds(100 * k)), std::nullopt);
  EXPECT_EQ(r.flush(t0 + 4s), std::nullopt);
  EXPECT_EQ(r.flush(t0 + 5s), text + " (49 times in the last 5 s)");
  EXPECT_EQ(r.flush(t0 + 20s), std::nullopt);  // nothing held
  EXPECT_EQ(r.occurred(text, t0 + 6s), std::nullopt);
  EXPECT_EQ(r.occurred(text, t0 + 11s), text + " (2 times in the last 6 s)");
  EXPECT_EQ(r.occurred(text, t0 + 30s), text);  // a new burst starts plainly
  EXPECT_EQ(r.total(), 53u);
}

TEST(Descriptors, CapsStayBelowTheLimitWithRoomForFilesAndRequests) {
  struct {
    size_t limit, in_use, want_tcp, want_http;
    size_t tcp, http, viewers;
    bool enough;
  } const cases[] = {
      {1048576, 12, 32, 256, 32, 256, 252, true},  // a roomy limit: what was asked
      {1024, 12, 32, 256, 32, 256, 252, true},
      {256, 12, 32, 256, 32, 202, 198, true},  // HTTP gives way
      {64, 12, 32, 256, 21, 21, 17, true},     // both give way, ingest at most half
      {24, 12, 32, 256, 1, 1, 0, false},       // no room for a viewer
  };
  for (const auto& c : cases) {
    const descriptor_plan p = planDescriptors(c.limit, c.in_use, c.want_tcp, c.want_http);
    EXPECT_EQ(p.tcp_connections, c.tcp) << c.limit;
    EXPECT_EQ(p.http_connections, c.http) << c.limit;
    EXPECT_EQ(p.viewers, c.viewers) << c.limit;
    EXPECT_EQ(p.enough, c.enough) << c.limit;
    EXPECT_LE(c.in_use + p.tcp_connections + p.http_connections + kDescriptorsForFiles, c.limit)
        << c.limit;
  }
  EXPECT_GT(descriptorLimit(), descriptorsInUse());
  EXPECT_GE(descriptorsInUse(), 3u);
}

}  // namespace
