// One budget for what peers make the receiver hold, and who is dropped for it.

#include "recv/core/memory_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace camcast::recv;
using namespace std::chrono_literals;
// Checks how memory_budget adds up pinned images and reassembly buffers, and which viewers it
// gives up when room is short. Images are counted through pinned_image, and viewers report the
// start and end of their writes. makeRoom picks stalled viewers and calls the registered droppers,
// which have to let go of the images. All times are passed in as offsets from this fixed start, so
// nothing waits.
const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;

TEST(MemoryBudget, ImagesCountOnceHoweverManyHoldThem) {
  memory_budget b(1000);
  auto big = std::make_shared<const std::vector<uint8_t>>(600);
  auto small = std::make_shared<const std::vector<uint8_t>>(100);
  {
    // a and c hold the same 600 bytes, which count once: 600 + 100 = 700.
    pinned_image a(&b, big), c(&b, big), d(&b, small);
    EXPECT_EQ(b.pinned(), 700u);
    pinned_image moved = std::move(c);
    EXPECT_EQ(b.pinned(), 700u);
    a.reset();
    EXPECT_EQ(b.pinned(), 700u);  // moved still holds it
    // The arguments are the old and the new size of a buffer: 700 + 250 = 950, so exactly 50 more
    // fit. Going from 250 to 400 then makes 1100, over the limit of 1000.
    b.reassemblyResized(0, 250);
    EXPECT_EQ(b.used(), 950u);
    EXPECT_TRUE(b.fits(50));
    EXPECT_FALSE(b.fits(51));
    b.reassemblyResized(250, 400);
    EXPECT_TRUE(b.over());
  }
  // The pins went with the block; the reassembly bytes stay until they are reported as resized.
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
  // small has been writing for 10 s and large for 9 s, both past the 2 s limit. Size decides
  // between them, not the longer wait.
  EXPECT_EQ(b.stalledViewer(t0 + 10s, 2s), large);
  b.viewerRemove(large);
  EXPECT_EQ(b.stalledViewer(t0 + 10s, 2s), small);
  b.viewerRemove(small);
  EXPECT_EQ(b.stalledViewer(t0 + 10s, 2s), std::nullopt);
  // By now fresh has been writing for 3 s. live is not chosen though its write was the largest,
  // because it finished.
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
  // Runs inside makeRoom. Resetting the pin is what lowers the used bytes; the budget cannot free
  // the image itself.
  b.addViewerDropper([&](uint64_t id) {
    dropped.push_back(id);
    for (size_t k = 0; k < 3; ++k)
      if (ids[k] == id) held[k].reset();
  });
  b.reassemblyResized(0, 10);
  EXPECT_EQ(b.used(), 100u);
  // 20 + 30 + 40 pinned and 10 in reassembly fill the 100 exactly, and asking for 0 more still
  // fits.
  EXPECT_TRUE(b.makeRoom(0, t0 + 2s));
  EXPECT_TRUE(dropped.empty());
  // Dropping the 40 leaves 60, and 60 + 45 is too much; dropping the 30 leaves 30, and 75 fits.
  EXPECT_TRUE(b.makeRoom(45, t0 + 2s));  // the 40 and the 30 bytes go, the 20 stay
  EXPECT_EQ(dropped, (std::vector<uint64_t>{ids[2], ids[1]}));
  b.viewerWriting(ids[0], 20, t0 + 2s);  // progress: no longer stalled
  // 30 + 71 is 101, one too many, and with nobody stalled makeRoom fails without dropping anyone.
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
  // 90 + 20 is over 100. The first viewer has been writing for 5 s, the second has only begun, so
  // the first goes and 30 + 20 fits.
  EXPECT_TRUE(b.makeRoom(20, t0 + 5s));
  EXPECT_EQ(asked_first, std::vector<uint64_t>{first_viewer});
  // Every dropper gets the same id and must ignore one that is not its own.
  EXPECT_EQ(asked_second, std::vector<uint64_t>{first_viewer});
  EXPECT_EQ(b.pinned(), 30u);
  // The test never calls viewerRemove: makeRoom takes the dropped viewer off the list itself.
  EXPECT_EQ(b.viewers(), 1u);
  EXPECT_EQ(b.viewers_dropped, 1u);
}

}  // namespace
