// What -d holds, for --max-disk: oldest first across the cameras.

#include "recv/store/disk_index.h"

#include <gtest/gtest.h>

namespace {

using namespace camcast::recv;

TEST(DiskIndex, OldestFirstAcrossCamerasAndEveryRemovalCounted) {
  disk_index d;
  d.add("a", 1, 100);
  d.add("b", 1, 200);
  d.add("a", 2, 300);
  EXPECT_EQ(d.bytes(), 600u);
  EXPECT_EQ(d.files(), 3u);
  EXPECT_EQ(d.oldest().camera, "a");
  EXPECT_EQ(d.oldest().number, 1u);
  d.remove("a", 1);
  EXPECT_EQ(d.oldest().camera, "b");
  EXPECT_EQ(d.bytes(), 500u);
  d.remove("a", 1);  // not listed any more: nothing
  EXPECT_EQ(d.bytes(), 500u);
  d.add("b", 2, 50);
  d.removeCamera("b");
  EXPECT_EQ(d.files(), 1u);
  EXPECT_EQ(d.bytes(), 300u);
  d.add("a", 2, 10);  // the same file written again counts once, as the newest
  EXPECT_EQ(d.files(), 1u);
  EXPECT_EQ(d.bytes(), 10u);
}

}  // namespace
