// The receiver's statistics: /stats.json and the status line.

#include "recv/ingest/stats.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "recv/store/files.h"
#include "recv/options.h"
#include "recv/ingest/stats.h"
#include "support/files.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/test_images.h"
#include "support/wire.h"

using namespace camcast::recv;
using std::chrono::milliseconds;

namespace {

using support::fragmentCount;
using support::makeDatagram;
using support::makeImage;
using support::makeRecords;

using support::jsonArray;
using support::jsonGet;
using support::parseJson;

// Feeds datagrams to the reassembly and reads its counters back through statsJson() and
// statusLine(). Times are passed in rather than taken from a clock, so uptime and rates can be
// compared exactly. sendImage() delivers the fragments of one image in order, all at one moment.
// One test works out the figures for two senders, the other overfills the sender table to see that
// the JSON stays short.
void sendImage(reassembly_state& r, const sender_key& key, const std::string& name,
               const std::vector<uint8_t>& image, steady_time now) {
  for (uint32_t k = 0; k < fragmentCount(image.size()); ++k) {
    const auto d = makeDatagram(image, k);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(datagramReceive(r, key, name, d.data(), d.size(), now));
  }
}

TEST(Stats, JsonPerSenderAndTotals) {
  image_hub hub;
  reassembly_state r;
  r.hub = &hub;
  const steady_time t0{std::chrono::seconds(100)};
  reassemblyReset(r, t0);
  sender_key a, b;
  a.address[15] = 1;
  b.address[15] = 2;
  // 20000 bytes make three fragments, so the ten images from a account for its 30 fragments.
  const auto image = makeImage(20000, 1, 320, 240);
  // Ten images in one second from a, one lost fragment from b.
  for (int i = 0; i < 10; ++i) sendImage(r, a, "udp \"a\"", image, t0 + milliseconds(100 * i));
  // Index 2 is the last of the three fragments. Fragments 0 and 1 never come, which gives two lost
  // fragments and one dropped image.
  const auto d = makeDatagram(image, 2);
  ASSERT_TRUE(datagramReceive(r, b, "udp b", d.data(), d.size(), t0 + milliseconds(500)));
  const uint8_t tiny[3] = {};
  EXPECT_FALSE(datagramReceive(r, b, "udp b", tiny, sizeof tiny, t0));

  const auto tree = parseJson(statsJson(r, t0 + milliseconds(1000)));
  EXPECT_EQ(jsonGet<int>(tree, "images_complete"), 10);
  EXPECT_EQ(jsonGet<int>(tree, "images_dropped"), 1);
  EXPECT_EQ(jsonGet<int>(tree, "fragments_lost"), 2);
  EXPECT_EQ(jsonGet<int>(tree, "datagrams_rejected"), 1);
  EXPECT_DOUBLE_EQ(jsonGet<double>(tree, "uptime_s"), 1.0);
  // Keyed by name, so the checks do not depend on the order of the list. The quotes in the first
  // name also show that it is escaped in the JSON and read back whole.
  std::map<std::string, boost::json::value> senders;
  for (const auto& v : jsonArray(tree, "senders")) senders[jsonGet<std::string>(v, "sender")] = v;
  ASSERT_EQ(senders.size(), 2u);
  const auto& sa = senders.at("udp \"a\"");
  EXPECT_EQ(jsonGet<std::string>(sa, "transport"), "udp");
  EXPECT_EQ(jsonGet<int>(sa, "images_complete"), 10);
  EXPECT_EQ(jsonGet<int>(sa, "images_dropped"), 0);
  EXPECT_EQ(jsonGet<int>(sa, "fragments"), 30);
  EXPECT_DOUBLE_EQ(jsonGet<double>(sa, "fps"), 10.0);
  // Ten images of 20000 bytes within the second before the reading.
  EXPECT_DOUBLE_EQ(jsonGet<double>(sa, "bytes_per_second"), 200000.0);
  EXPECT_EQ(jsonGet<int>(sa, "last_image_size"), 20000);
  EXPECT_EQ(jsonGet<int>(sa, "width"), 320);
  EXPECT_EQ(jsonGet<int>(sa, "height"), 240);
  EXPECT_EQ(jsonGet<std::string>(sa, "last_image_time").size(), 24u);  // 2024-05-01T12:00:00.250Z
  const auto& sb = senders.at("udp b");
  EXPECT_EQ(jsonGet<int>(sb, "images_dropped"), 1);
  EXPECT_EQ(jsonGet<int>(sb, "drops.gap"), 1);
  EXPECT_EQ(jsonGet<int>(sb, "fragments_lost"), 2);
  // No image from b was ever completed, so there is no time to give and the field is null.
  EXPECT_TRUE(sb.at("last_image_time").is_null());

  // A sender that has gone silent shows 0 fps.
  const auto later = parseJson(statsJson(r, t0 + milliseconds(4000)));
  for (const auto& v : jsonArray(later, "senders")) EXPECT_EQ(jsonGet<double>(v, "fps"), 0.0);

  // Only the rate falls to zero with silence; the totals keep what was counted.
  EXPECT_EQ(statusLine(r, t0 + milliseconds(4000)),
            "2 senders, 0.0 fps, 10 images, 1 dropped, 2 fragments lost");
}

TEST(Stats, ARealSizeTableListsTheMostRecentSendersAndCountsTheRest) {
  reassembly_state r;
  r.limits.max_senders = 50000;
  const steady_time t0{std::chrono::seconds(100)};
  reassemblyReset(r, t0);
  // A header and one more byte are enough for a datagram to claim a sender slot.
  const std::vector<uint8_t> tiny(kUdpHeader + 1, 0);
  for (uint32_t k = 0; k < 60000; ++k) {
    // Spreading k over three bytes gives each sender its own key: 59999 becomes 0, 0xEA, 0x5F.
    sender_key key;
    key.address[12] = static_cast<uint8_t>(k >> 16);
    key.address[13] = static_cast<uint8_t>(k >> 8);
    key.address[14] = static_cast<uint8_t>(k);
    datagramReceive(r, key, "udp " + std::to_string(k), tiny.data(), tiny.size(),
                    t0 + milliseconds(k));
  }
  // The table stays at its limit, so the last 10000 newcomers each displaced an older sender.
  ASSERT_EQ(r.senders.size(), 50000u);
  const std::string json = statsJson(r, t0 + std::chrono::seconds(100));
  EXPECT_LT(json.size(), 64u * 1024);  // 17 MB when every sender was listed
  const auto tree = parseJson(json);
  EXPECT_EQ(jsonGet<size_t>(tree, "udp_senders"), 50000u);
  EXPECT_EQ(jsonGet<size_t>(tree, "senders_not_listed"), 50000u - kSendersListed);
  EXPECT_EQ(jsonGet<size_t>(tree, "senders_forgotten"), 10000u);
  std::vector<std::string> names;
  for (const auto& v : jsonArray(tree, "senders"))
    names.push_back(jsonGet<std::string>(v, "sender"));
  ASSERT_EQ(names.size(), kSendersListed);
  EXPECT_EQ(names.front(), "udp 59999");
  // The newest comes first and datagrams are 1 ms apart, so a list of N names runs from 59999 down
  // to 60000 - N.
  EXPECT_EQ(names.back(), "udp " + std::to_string(60000 - kSendersListed));
}

}  // namespace
