/*
 * Drives the reassembly of images from fragments and checks what is published, what is dropped and
 * for which cause. Most cases are rows of a table: a list of fragments and pauses that one
 * parameterised test plays against a fresh receiver with a simulated clock. The other tests cover
 * what a row cannot express: datagram sizes, the limit on senders and who gives way, connections
 * that end, TCP records that are half in, and the memory that buffers hold. Time passes only where
 * a test moves it, and a sender that goes quiet is noticed when reassemblyExpire is called.
 */
#include "recv/ingest/reassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recv/ingest/jpeg_markers.h"
#include "recv/ingest/tcp_record.h"
#include "support/test_images.h"
#include "support/wire.h"

using namespace camcast::recv;
using std::chrono::milliseconds;

namespace {

using support::fragmentCount;
using support::makeDatagram;
using support::makeImage;
using support::makeRecords;

// With jpeg false the test overwrites the last byte of the image, which breaks the end marker and
// leaves the size as it was.
struct image_shape {
  size_t size;
  bool jpeg = true;  // false: the end marker is missing
};

// One fragment (image >= 0) or a pause (image < 0) after which quiet senders expire.
struct step {
  // sender picks one of the test's two names (0 or 1) and image an entry of the case's images.
  // wait_ms passes before the fragment is handed in or the expiry runs, not after it.
  int sender;
  int image;
  uint32_t index;
  int wait_ms = 0;
  // The default of -1 checks nothing. It is set where the moment matters, for instance that an
  // image is still held after one step and published after the next.
  int published_so_far = -1;  // when >= 0: images published after this step
};

// The expected totals over the senders of a case. All start at 0, so a case names just the causes
// it provokes and the others are checked to be 0.
struct counts {
  uint64_t dropped = 0, lost = 0, gap = 0, repeat = 0, out_of_order = 0, not_jpeg = 0,
           too_large = 0, cut_off = 0;
};

// The name also becomes part of the test's name, so GoogleTest wants it unique and made of
// letters, digits and underscores. max_image stands last, so that a case without a limit of its
// own can leave it off.
struct reassembly_case {
  const char* name;
  std::vector<image_shape> images;
  std::vector<step> steps;
  std::vector<std::pair<int, int>> published;  // (sender, image), in order
  counts expected;
  uint64_t max_image = 16u << 20;
};

// A pause is a step with a negative image; its sender and index are not used.
step quiet(int ms, int published_so_far = -1) {
  return {
      .sender = 0, .image = -1, .index = 0, .wait_ms = ms, .published_so_far = published_so_far};
}

// A fragment under 8500 bytes ends an image: 20000 is 8500 + 8500 + 3000, and 30000 has four
// fragments, the last of 4500. A size of 17000 has no short one, so its end shows at the next
// index 0 or after 200 ms of quiet, here 199 + 1. After a drop the rest is skipped until the next
// index 0, so one image counts one cause: 0, 2, 1, 3 is a gap and nothing more. Index 4000 would
// lie at byte 34000000, far over the maximum, and counts as too large with no loss.
const reassembly_case kCases[] = {
    {"ShortLastFragmentEnds",
     {{20000}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 1, .wait_ms = 0, .published_so_far = 0},
      {.sender = 0, .image = 0, .index = 2, .wait_ms = 0, .published_so_far = 1}},
     {{0, 0}},
     {}},
    {"OneShortFragment",
     {{500}},
     {{.sender = 0, .image = 0, .index = 0, .wait_ms = 0, .published_so_far = 1}},
     {{0, 0}},
     {}},
    {"MultipleOf8500EndsAtNextIndex0",
     {{17000}, {500}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 1, .wait_ms = 0, .published_so_far = 0},
      {.sender = 0, .image = 1, .index = 0}},
     {{0, 0}, {0, 1}},
     {}},
    {"MultipleOf8500EndsWhenQuiet",
     {{17000}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 1},
      quiet(199, 0),
      quiet(1, 1)},
     {{0, 0}},
     {}},
    {"Exactly8500EndsWhenQuiet",
     {{8500}},
     {{.sender = 0, .image = 0, .index = 0, .wait_ms = 0, .published_so_far = 0}, quiet(250, 1)},
     {{0, 0}},
     {}},
    {"LostFragmentDropsImage",
     {{30000}, {500}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 2},
      {.sender = 0, .image = 0, .index = 3},
      {.sender = 0, .image = 1, .index = 0}},
     {{0, 1}},
     {.dropped = 1, .lost = 1, .gap = 1}},
    {"RepeatedFragmentDropsImage",
     {{30000}, {500}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 0, .image = 0, .index = 2},
      {.sender = 0, .image = 0, .index = 3},
      {.sender = 0, .image = 1, .index = 0}},
     {{0, 1}},
     {.dropped = 1, .repeat = 1}},
    {"OlderIndexDropsImage",
     {{30000}, {500}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 0, .image = 0, .index = 2},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 0, .image = 0, .index = 3},
      {.sender = 0, .image = 1, .index = 0}},
     {{0, 1}},
     {.dropped = 1, .out_of_order = 1}},
    {"SwappedFragmentsDropImage",
     {{30000}, {500}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 2},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 0, .image = 0, .index = 3},
      {.sender = 0, .image = 1, .index = 0}},
     {{0, 1}},
     {.dropped = 1, .lost = 1, .gap = 1}},
    {"MissingStartDropsImage",
     {{30000}, {500}},
     {{.sender = 0, .image = 0, .index = 1},
      {.sender = 0, .image = 0, .index = 2},
      {.sender = 0, .image = 0, .index = 3},
      {.sender = 0, .image = 1, .index = 0}},
     {{0, 1}},
     {.dropped = 1, .lost = 1, .gap = 1}},
    {"LostLastFragmentIsNoJpeg",
     {{20000}, {500}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 0, .image = 1, .index = 0}},
     {{0, 1}},
     {.dropped = 1, .not_jpeg = 1}},
    // What a quiet sender built is complete only when it ends with the end
    // marker; otherwise it waits for the rest, and is dropped at the idle timeout.
    {"LostLastFragmentOfLastImageExpires",
     {{20000}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 1},
      quiet(200, 0),
      quiet(9700, 0),
      quiet(100, 0)},
     {},
     {.dropped = 1, .cut_off = 1}},
    {"AQuietPauseWithoutTheEndMarkerWaitsForTheRest",
     {{20000}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 1},
      quiet(1000, 0),
      {.sender = 0, .image = 0, .index = 2, .wait_ms = 0, .published_so_far = 1}},
     {{0, 0}},
     {}},
    {"NoEndMarkerIsDropped",
     {{9000, false}, {500}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 0, .image = 1, .index = 0}},
     {{0, 1}},
     {.dropped = 1, .not_jpeg = 1}},
    {"TwoSendersInterleaved",
     {{20000}, {20000}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 1, .image = 1, .index = 0},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 1, .image = 1, .index = 1},
      {.sender = 0, .image = 0, .index = 2},
      {.sender = 1, .image = 1, .index = 2}},
     {{0, 0}, {1, 1}},
     {}},
    {"TwoSendersMultipleOf8500",
     {{17000}, {17000}, {600}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 1, .image = 1, .index = 0},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 1, .image = 1, .index = 1},
      {.sender = 0, .image = 2, .index = 0, .wait_ms = 0, .published_so_far = 2},
      quiet(200, 3)},
     {{0, 0}, {0, 2}, {1, 1}},
     {}},
    {"LossAtOneSenderSparesTheOther",
     {{20000}, {20000}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 1, .image = 1, .index = 0},
      {.sender = 1, .image = 1, .index = 2},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 0, .image = 0, .index = 2}},
     {{0, 0}},
     {.dropped = 1, .lost = 1, .gap = 1}},
    {"OverMaximumDropped",
     {{25000}, {500}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 0, .image = 0, .index = 2},
      {.sender = 0, .image = 1, .index = 0}},
     {{0, 1}},
     {.dropped = 1, .too_large = 1},
     20000},
    {"IndexBeyondMaximumIsNoLoss",
     {{20000}, {500}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 4000},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 0, .image = 1, .index = 0}},
     {{0, 1}},
     {.dropped = 1, .too_large = 1},
     20000},
    {"AtMaximumKept",
     {{20000}},
     {{.sender = 0, .image = 0, .index = 0},
      {.sender = 0, .image = 0, .index = 1},
      {.sender = 0, .image = 0, .index = 2}},
     {{0, 0}},
     {},
     20000},
};

// GoogleTest finds this by the type of its argument, so it must stay in the namespace of
// reassembly_case. Without it a failure would print the raw bytes of the case.
void PrintTo(const reassembly_case& c, std::ostream* os) { *os << c.name; }

class ReassemblyTable : public testing::TestWithParam<reassembly_case> {};

TEST_P(ReassemblyTable, PublishesExactlyTheWholeImages) {
  const reassembly_case& c = GetParam();
  std::vector<std::vector<uint8_t>> images;
  for (size_t i = 0; i < c.images.size(); ++i) {
    images.push_back(makeImage(c.images[i].size, static_cast<uint32_t>(i + 1)));
    // The end marker is FF D9; with its last byte zeroed the image no longer ends as a JPEG.
    if (!c.images[i].jpeg) images.back().back() = 0x00;
  }
  image_hub hub;
  std::vector<published_image> got;
  // Keeps what is published in the order it comes, so its size can be read after a step and
  // compared with published_so_far.
  hub.subscribe([&](const published_image& p) { got.push_back(p); });
  reassembly_state r;
  r.hub = &hub;
  r.limits.max_image = c.max_image;
  steady_time now{std::chrono::seconds(1000)};
  reassemblyReset(r, now);
  const std::string names[] = {"udp 127.0.0.1", "udp ::1"};
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const step& s = c.steps[i];
    // The clock moves first, so a fragment or an expiry sees the time after the pause.
    now += milliseconds(s.wait_ms);
    // The branch must come before the image is looked up, as a negative number cannot index
    // images.
    if (s.image < 0) {
      reassemblyExpire(r, now);
    } else {
      sender_key key;
      // Senders 0 and 1 get addresses that end in 1 and 2, so their fragments build separate
      // images.
      key.address[15] = static_cast<uint8_t>(s.sender + 1);
      const auto d = makeDatagram(images[static_cast<size_t>(s.image)], s.index);
      std::vector<uint8_t> datagram = d;
      // For an index past the image makeDatagram returns the header alone, which would be rejected
      // as a datagram without payload. Filled up to the full size it passes as a fragment, and the
      // index is what gets judged.
      if (datagram.size() == kUdpHeader)
        datagram.resize(kMaxDatagram, 0x55);  // an index past the image
      ASSERT_TRUE(datagramReceive(r, key, names[s.sender], datagram.data(), datagram.size(), now));
    }
    if (s.published_so_far >= 0) {
      EXPECT_EQ(got.size(), static_cast<size_t>(s.published_so_far)) << "after step " << i;
    }
  }
  // An ASSERT, as the loop below uses the same index for both lists.
  ASSERT_EQ(got.size(), c.published.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const auto [snd, img] = c.published[i];
    EXPECT_EQ(got[i].sender, names[snd]);
    ASSERT_TRUE(got[i].jpeg);
    // The bytes must be equal, not just the size: a fragment put in the wrong place would keep the
    // size.
    EXPECT_EQ(*got[i].jpeg, images[static_cast<size_t>(img)]) << "image " << i;
    // The sequence starts at 1 and runs on across senders, in the order of publishing.
    EXPECT_EQ(got[i].sequence, i + 1);
    EXPECT_EQ(got[i].width, 640);
    EXPECT_EQ(got[i].height, 480);
  }
  // Each sender counts its own drops, so they are added up here to compare with the case. A sender
  // already removed from r.senders would be missing from the sum.
  drop_counts drops;
  for (const auto& [k, s] : r.senders) {
    drops.gap += s.drops.gap;
    drops.repeat += s.drops.repeat;
    drops.out_of_order += s.drops.out_of_order;
    drops.not_jpeg += s.drops.not_jpeg;
    drops.too_large += s.drops.too_large;
    drops.cut_off += s.drops.cut_off;
  }
  // The receiver's own totals are checked beside the sums by cause, since the two are kept in
  // different places.
  EXPECT_EQ(r.images_complete, c.published.size());
  EXPECT_EQ(r.images_dropped, c.expected.dropped);
  EXPECT_EQ(r.fragments_lost, c.expected.lost);
  EXPECT_EQ(drops.gap, c.expected.gap);
  EXPECT_EQ(drops.repeat, c.expected.repeat);
  EXPECT_EQ(drops.out_of_order, c.expected.out_of_order);
  EXPECT_EQ(drops.not_jpeg, c.expected.not_jpeg);
  EXPECT_EQ(drops.too_large, c.expected.too_large);
  EXPECT_EQ(drops.cut_off, c.expected.cut_off);
}

// Turns each row into a test of its own, named after the row, so one can be run or seen to fail
// alone.
INSTANTIATE_TEST_SUITE_P(Cases, ReassemblyTable, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A datagram is a 4-byte header and 1 to 8500 bytes of payload, so 5 and 8504 are the smallest and
// largest accepted. Four bytes would be a header with nothing behind it, and 65507 is the most
// that UDP over IPv4 can carry.
TEST(Datagram, SizeLimits) {
  struct {
    size_t length;
    bool accepted;
  } const cases[] = {{0, false},  {1, false},   {4, false},    {5, true},
                     {504, true}, {8504, true}, {8505, false}, {65507, false}};
  reassembly_state r;
  reassemblyReset(r, steady_time{});
  // One buffer serves all lengths. It is filled with zeros, so the header reads as index 0 in each
  // datagram.
  std::vector<uint8_t> buf(65507, 0);
  uint64_t rejected = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(datagramReceive(r, sender_key{}, "udp x", buf.data(), c.length, steady_time{}),
              c.accepted)
        << c.length;
    if (!c.accepted) ++rejected;
  }
  // Accepted datagrams must leave this count alone, so it has to equal the refusals counted in the
  // loop.
  EXPECT_EQ(r.datagrams_rejected, rejected);
}

// With three places, senders 0, 1 and 2 are heard at 10, 20 and 30 ms, and sender 0 again at 40.
// Sender 3 therefore takes the place of sender 1, and sender 4 that of sender 2, because 30 is now
// the oldest time.
TEST(Senders, BoundedWithTheLongestIdleForgotten) {
  reassembly_state r;
  r.limits.max_senders = 3;
  steady_time now{std::chrono::seconds(5)};
  reassemblyReset(r, now);
  int closed = -1;
  // Connections are numbered from 1 below, so taking 1 off gives the index into keys; -1 means
  // that no sender has gone yet.
  r.sender_gone = [&closed](const sender_key& key) {
    closed = static_cast<int>(key.connection) - 1;
  };
  const auto image = makeImage(20000, 7);
  std::vector<sender_key> keys(5);
  for (size_t i = 0; i < keys.size(); ++i) {
    // The keys share one address and differ by connection, which is enough to make them separate
    // TCP senders.
    keys[i].kind = transport::tcp;
    keys[i].connection = i + 1;
  }
  for (int i = 0; i < 3; ++i) {
    now += milliseconds(10);
    // Appended, not "s" + std::to_string(i): GCC 12 at -O3 warns falsely
    // (-Wrestrict) about a literal prepended to a temporary string.
    std::string name = "s";
    name += std::to_string(i);
    sender* s = senderFind(r, keys[static_cast<size_t>(i)], name, now);
    const auto d = makeDatagram(image, 0);
    // fragmentReceive takes index and payload apart, so the 4 bytes of the datagram's header are
    // skipped.
    fragmentReceive(r, *s, 0, d.data() + 4, d.size() - 4, now);  // an image in progress
  }
  // Sender 0 speaks again, so sender 1 is now the longest idle.
  now += milliseconds(10);
  // Index 1 begins at byte 8500 of the image, so this is the fragment due next and not a gap or a
  // repeat.
  fragmentReceive(r, r.senders.at(keys[0]), 1, image.data() + 8500, 8500, now);
  now += milliseconds(10);
  // Finding an unknown sender creates it, and with all places taken that is the moment another one
  // is forgotten.
  senderFind(r, keys[3], "s3", now);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(r.senders.size(), 3u);
  EXPECT_EQ(r.senders.count(keys[1]), 0u);
  EXPECT_EQ(r.senders_forgotten, 1u);
  EXPECT_EQ(r.images_dropped, 1u);  // its image was cut off
  now += milliseconds(10);
  senderFind(r, keys[4], "s4", now);
  // Sender 2, not sender 0: the fragment that sender 0 sent later has moved it behind in the order
  // of going.
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(r.senders.size(), 3u);
}

// 17000 bytes are two full fragments, so nothing in them marks the end. A clean close of the
// connection does: the image is published. After a cut-off the same bytes are dropped, as more
// might have been on the way.
TEST(Senders, DisconnectFinishesAnImageOfAMultipleOf8500) {
  for (const bool clean : {true, false}) {
    image_hub hub;
    int published = 0;
    hub.subscribe([&](const published_image&) { ++published; });
    reassembly_state r;
    r.hub = &hub;
    reassemblyReset(r, steady_time{});
    const auto image = makeImage(17000, 3);
    sender* s = senderFind(r, sender_key{}, "tcp", steady_time{});
    fragmentReceive(r, *s, 0, image.data(), 8500, steady_time{});
    fragmentReceive(r, *s, 1, image.data() + 8500, 8500, steady_time{});
    senderDisconnected(r, s->key, clean ? connection_end::clean : connection_end::cut_off);
    EXPECT_EQ(published, clean ? 1 : 0);
    EXPECT_EQ(s->drops.cut_off, clean ? 0u : 1u);
    // The entry stays after its connection has ended, marked as not connected, which is why s can
    // still be read here.
    EXPECT_FALSE(s->connected);
  }
}

TEST(Memory, SkippedFragmentsDoNotGrowTheImage) {
  // A sender streaming fragments after a drop holds no more than one image.
  reassembly_state r;
  // Fragments 0 to 10 make 93500 bytes; index 11 would bring 102000, over the limit, and the image
  // is dropped there.
  r.limits.max_image = 100000;
  reassemblyReset(r, steady_time{});
  // Full fragments, so none of the thousand ends the image as a short one would.
  std::vector<uint8_t> payload(kFragmentPayload, 1);
  sender* s = senderFind(r, sender_key{}, "udp", steady_time{});
  for (uint32_t i = 0; i < 1000; ++i)
    fragmentReceive(r, *s, i, payload.data(), payload.size(), steady_time{});
  EXPECT_LE(s->image.size(), r.limits.max_image);
  // One drop for the whole stream: the fragments after it are skipped and not counted as drops of
  // their own.
  EXPECT_EQ(s->drops.too_large, 1u);
  EXPECT_EQ(s->state, build_state::skipping);
}

// The camera sends one image every 100 ms and a new address turns up every millisecond, so between
// two images the camera is often the longest idle. It must keep its place all the same, because it
// has delivered images and the strays have not.
TEST(Senders, AFloodOfNewAddressesNeverTakesTheCamerasPlaceNorResetsItsCounts) {
  image_hub hub;
  reassembly_state r;
  r.hub = &hub;
  r.limits.max_senders = 32;
  steady_time now{std::chrono::seconds(100)};
  reassemblyReset(r, now);
  // sender_gone is set so that forgetting has somewhere to report to; the keys it collects are not
  // checked.
  std::vector<sender_key> gone;
  r.sender_gone = [&gone](const sender_key& key) { gone.push_back(key); };
  sender_key camera;
  camera.address[15] = 1;
  const auto image = makeImage(500, 1);
  const auto d = makeDatagram(image, 0);
  const std::vector<uint8_t> tiny(kUdpHeader + 1, 0);  // index 0, one byte: no JPEG
  for (int k = 0; k < 2000; ++k) {
    // True for k = 0, 100 and so on up to 1900, which makes the 20 images expected below. Had the
    // camera been forgotten in between, its count would have started again.
    if (k % 100 == 0) {
      ASSERT_TRUE(datagramReceive(r, camera, "udp camera", d.data(), d.size(), now));
    }
    sender_key stray;
    // k is split over two bytes, so the 2000 strays have 2000 different addresses. Their last byte
    // stays 0 while the camera's is 1, so none is taken for the camera.
    stray.address[13] = static_cast<uint8_t>(k >> 8);
    stray.address[14] = static_cast<uint8_t>(k);
    datagramReceive(r, stray, "udp stray", tiny.data(), tiny.size(), now);
    now += milliseconds(1);
  }
  ASSERT_EQ(r.senders.count(camera), 1u);
  EXPECT_EQ(r.senders.at(camera).images_complete, 20u);
  EXPECT_LE(r.senders.size(), 32u);
  // With 2000 strays and the camera for 32 places, 1969 have to go if none is refused; the check
  // leaves some room below that.
  EXPECT_GT(r.senders_forgotten, 1900u);
  // Once every place holds a sender that delivers, a newcomer is refused.
  for (uint8_t k = 2; k < 40; ++k) {
    sender_key other;
    other.address[15] = k;
    datagramReceive(r, other, "udp other", d.data(), d.size(), now);
  }
  EXPECT_GT(r.senders_refused, 0u);
  EXPECT_EQ(r.senders.count(camera), 1u);
}

// Quiet time ends an image only if it ends with the end marker and no record is half in. Here the
// marker is there by chance, and the half record must hold the image back.
TEST(Senders, APartRecordOrAMissingEndMarkerIsNoEndAtQuietTime) {
  image_hub hub;
  std::vector<std::vector<uint8_t>> got;
  hub.subscribe([&](const published_image& p) { got.push_back(*p.jpeg); });
  reassembly_state r;
  r.hub = &hub;
  steady_time now{std::chrono::seconds(100)};
  reassemblyReset(r, now);
  sender_key key;
  key.kind = transport::tcp;
  key.connection = 1;
  auto image = makeImage(20000, 4);
  // Bytes 16998 and 16999 are the last two of the second fragment, which covers 8500 to 16999.
  image[16998] = 0xFF;  // the first two fragments end as if the image did
  image[16999] = 0xD9;
  ASSERT_NE(senderFind(r, key, "tcp x", now), nullptr);
  for (uint32_t k = 0; k < 2; ++k) recordReceive(r, key, k, image.data() + k * 8500, 8500, now);
  // Half of the third record is in; a retransmission keeps the rest a while.
  recordProgress(r, key, true, now);
  // Far beyond the quiet time of 200 ms, but short of the idle timeout of 10 s at which an
  // unfinished image is dropped.
  now += milliseconds(1500);
  reassemblyExpire(r, now);
  EXPECT_TRUE(got.empty());
  // 17000 + 3000 completes the 20000 bytes, and a record under 8500 ends the image without waiting
  // for quiet.
  recordReceive(r, key, 2, image.data() + 17000, 3000, now);
  recordProgress(r, key, false, now);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], image);
  EXPECT_EQ(r.images_dropped, 0u);
}

// Follows one sender's buffer through an image published, one too large, a small one and one the
// budget cannot hold. At each stage the budget must show just what the sender still keeps.
TEST(Memory, BuffersAreReleasedAndCountedInTheBudget) {
  image_hub hub;
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> held;
  // Holding the shared pointers keeps the published images alive, so their bytes could not pass as
  // the sender's released buffer.
  hub.subscribe([&](const published_image& p) { held.push_back(p.jpeg); });
  memory_budget budget(4u << 20);
  reassembly_state r;
  r.hub = &hub;
  r.budget = &budget;
  // Below the budget of 4 MiB, so the size limit and the budget can be met separately.
  r.limits.max_image = 3u << 20;
  steady_time now{std::chrono::seconds(100)};
  reassemblyReset(r, now);
  sender* s = senderFind(r, sender_key{}, "udp", now);
  ASSERT_NE(s, nullptr);
  // Sends all fragments of an image in order, even after one was dropped on the way; the remaining
  // ones are then skipped.
  auto feed = [&](const std::vector<uint8_t>& image) {
    for (uint32_t k = 0; k < fragmentCount(image.size()); ++k) {
      const auto d = makeDatagram(image, k);
      fragmentReceive(r, *s, k, d.data() + kUdpHeader, d.size() - kUdpHeader, now);
    }
  };
  // A large image, complete: its buffer went with it, none is kept.
  feed(makeImage(2u << 20, 1));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(s->image.capacity(), 0u);
  EXPECT_EQ(budget.reassembly(), 0u);
  // One over the maximum: dropped, and its buffer released.
  feed(makeImage((3u << 20) + 100, 2));
  EXPECT_EQ(s->drops.too_large, 1u);
  EXPECT_EQ(s->image.capacity(), 0u);
  EXPECT_EQ(budget.reassembly(), 0u);
  // A small one keeps its buffer for the next, and the budget knows it.
  feed(makeImage(30000, 3));
  EXPECT_EQ(held.size(), 2u);
  // The budget counts the capacity, not the size, as that is the memory really taken.
  EXPECT_EQ(budget.reassembly(), s->image.capacity());
  EXPECT_GT(budget.reassembly(), 0u);
  // With the budget taken by what viewers hold (none of them stalled), an
  // image that does not fit is dropped; the sender stays.
  pinned_image pinned(&budget, std::make_shared<const std::vector<uint8_t>>(4u << 20));
  // 1 MiB is well under the 3 MiB limit for an image, so it is the budget, filled by the 4 MiB
  // pinned above, that refuses it. The drop is counted as too_large all the same, which makes two.
  feed(makeImage(1u << 20, 4));
  EXPECT_EQ(s->drops.too_large, 2u);
  EXPECT_EQ(r.senders.size(), 1u);
  // This removes the sender that s points to, so s must not be used after it.
  senderForget(r, sender_key{}, false);
  // Back to 0 while the pinned image is still held, so reassembly() does not include what viewers
  // hold.
  EXPECT_EQ(budget.reassembly(), 0u);
}

}  // namespace
