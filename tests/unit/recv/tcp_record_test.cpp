// Cutting a TCP byte stream into fragment records.

#include "recv/ingest/tcp_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recv/ingest/reassembly.h"
#include "support/test_images.h"
#include "support/wire.h"

using namespace camcast::recv;
using std::chrono::milliseconds;

namespace {

using support::fragmentCount;
using support::makeDatagram;
using support::makeImage;
using support::makeRecords;

// Checks that the records cut from a TCP stream do not depend on where the reads happen to end.
// parseAll() feeds a stream in pieces and collects the records, so that two ways of cutting it can
// be compared with ==. The other tests pass records on to the reassembly until whole images come
// out, and feed bare headers to find which lengths are accepted.
struct record {
  uint32_t index;
  std::vector<uint8_t> payload;
  bool operator==(const record&) const = default;
};

// The cuts are ascending offsets into the stream. Its end is added as the last one, so an empty
// list means a single read. The parser must be idle afterwards, with no record left half read.
std::vector<record> parseAll(const std::vector<uint8_t>& stream, const std::vector<size_t>& cuts) {
  tcp_record_parser p;
  std::vector<record> out;
  size_t from = 0;
  auto cut = cuts;
  cut.push_back(stream.size());
  for (const size_t to : cut) {
    const result<> fed = tcpRecordFeed(p, stream.data() + from, to - from,
                                       [&](uint32_t index, const uint8_t* data, size_t n) {
                                         out.push_back({index, {data, data + n}});
                                       });
    EXPECT_TRUE(fed.ok()) << fed.error;
    from = to;
  }
  EXPECT_TRUE(tcpRecordIdle(p));
  return out;
}

TEST(TcpRecords, SplitAcrossReadsAtEveryOffset) {
  // At most 8500 bytes go in a record: 17001 makes 8500, 8500 and 1, and 300 makes one more, four
  // in all.
  const auto a = makeImage(17001, 1), b = makeImage(300, 2);
  std::vector<uint8_t> stream = makeRecords(a);
  const auto rb = makeRecords(b);
  stream.insert(stream.end(), rb.begin(), rb.end());
  const std::vector<record> whole = parseAll(stream, {});
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[2].index, 2u);
  EXPECT_EQ(whole[2].payload.size(), 1u);
  EXPECT_EQ(whole[3].index, 0u);
  EXPECT_EQ(whole[3].payload, b);
  // Both ends are included, so an empty read before or after the stream is tried too.
  for (size_t k = 0; k <= stream.size(); ++k) {
    ASSERT_EQ(parseAll(stream, {k}), whole) << "cut at " << k;
  }
  std::vector<size_t> every;
  for (size_t k = 1; k < stream.size(); ++k) every.push_back(k);
  EXPECT_EQ(parseAll(stream, every), whole);
}

TEST(TcpRecords, RecordsRebuildTheImagesThroughTheReassembly) {
  // 17000 bytes fill two records exactly, so no short record marks the end of the first image.
  const auto a = makeImage(17000, 1), b = makeImage(9000, 2);
  std::vector<uint8_t> stream = makeRecords(a);
  const auto rb = makeRecords(b);
  stream.insert(stream.end(), rb.begin(), rb.end());
  image_hub hub;
  std::vector<std::vector<uint8_t>> got;
  // Subscribed before the first byte is fed, as images are published while the stream is being
  // read.
  hub.subscribe([&](const published_image& p) { got.push_back(*p.jpeg); });
  reassembly_state r;
  r.hub = &hub;
  reassemblyReset(r, steady_time{});
  sender* s = senderFind(r, sender_key{}, "tcp", steady_time{});
  tcp_record_parser p;
  for (size_t off = 0; off < stream.size(); off += 1000) {
    ASSERT_TRUE(tcpRecordFeed(p, stream.data() + off, std::min<size_t>(1000, stream.size() - off),
                              [&](uint32_t index, const uint8_t* d, size_t n) {
                                fragmentReceive(r, *s, index, d, n, steady_time{});
                              })
                    .ok());
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
}

TEST(TcpRecords, BadLengthEndsTheStream) {
  struct {
    uint32_t length;
    bool ok;
  } const cases[] = {{0, false},    {1, true},           {8500, true},
                     {8501, false}, {0x7FFFFFFF, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    uint8_t h[kTcpHeader];
    encode_int(0, h, 3);
    // 0xFFFFFFFF is encoded as -1, yet the error must name it unsigned, as 4294967295.
    encode_int(static_cast<int32_t>(c.length), h, 7);
    tcp_record_parser p;
    int records = 0;
    const result<> fed =
        tcpRecordFeed(p, h, sizeof h, [&](uint32_t, const uint8_t*, size_t) { ++records; });
    EXPECT_EQ(fed.ok(), c.ok) << c.length;
    // No payload follows the header, so even an accepted length yields no record yet.
    EXPECT_EQ(records, 0);
    if (!c.ok) {
      EXPECT_NE(fed.error.find("record length " + std::to_string(c.length)), std::string::npos)
          << fed.error;
    }
  }
}

}  // namespace
