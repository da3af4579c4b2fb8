// /metrics' text: the writer's escaping, the families and samples of a
// receiver that got one image from a camera and dropped one (a gap), its
// totals against /stats.json's, and the files' metrics against theirs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "recv/core/prometheus_text.h"
#include "recv/ingest/metrics.h"
#include "recv/ingest/reassembly.h"
#include "recv/ingest/stats.h"
#include "recv/store/file_stats.h"
#include "support/json.h"
#include "support/test_images.h"
#include "support/wire.h"

using namespace camcast::recv;
using support::jsonGet;
using support::parseJson;

namespace {

// Compares whole lines, so "camcast_recv_viewers 3" is not found in a text that says
// "camcast_recv_viewers 30", as a plain substring search would have it.
bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// The whole text is compared at once, so the order is checked too: HELP, then TYPE, then the
// samples of a family, and families in the order they were written.
TEST(PrometheusText, EscapesLabelValuesAndHelp) {
  prometheus_text m;
  // Help text has its backslash and line break escaped but keeps its quotes as they are; a label
  // value, below, has its quotes escaped as well. An unescaped line break would split the line in
  // two.
  m.family("x_total", "counter", "a \\ b\nc \"d\"");
  // The largest 64-bit count must come out digit for digit. A double cannot hold it and would
  // round it to 18446744073709551616.
  m.sample("x_total", {{"camera", "a\"b\\c\nd"}, {"cause", "gap"}},
           uint64_t{18446744073709551615u});
  // One call writes the family's HELP and TYPE lines and its single sample without labels.
  m.gauge("y", "y.", 0.25);
  EXPECT_EQ(m.text(),
            "# HELP x_total a \\\\ b\\nc \"d\"\n"
            "# TYPE x_total counter\n"
            "x_total{camera=\"a\\\"b\\\\c\\nd\",cause=\"gap\"} 18446744073709551615\n"
            "# HELP y y.\n"
            "# TYPE y gauge\n"
            "y 0.25\n");
}

// A receiver's state with its hub and budget, reset at 1000 s.
class Metrics : public ::testing::Test {
 protected:
  // The hub's cameras and the receiver point to the same budget, which the fixture owns. Should
  // camerasInit fail, the ASSERT ends the set-up and GoogleTest does not run the test's body.
  void SetUp() override {
    hub.cameras.budget = &budget;
    ASSERT_TRUE(camerasInit(hub.cameras, camera_options{}));
    r.hub = &hub;
    r.budget = &budget;
    reassemblyReset(r, now);
  }
  image_hub hub;
  memory_budget budget{1 << 20};
  reassembly_state r;
  // Time is handed to the receiver's calls as an argument, so a test stands still at this instant
  // unless it moves now itself.
  steady_time now{std::chrono::seconds(1000)};
};

TEST_F(Metrics, CameraAndReceiverFamilies) {
  sender_key key;
  // An IPv4 address in its IPv6-mapped form, ::ffff:127.0.0.2. The camera label is expected in the
  // plain IPv4 form, 127.0.0.2.
  key.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2};
  // At 8500 bytes a fragment, 20000 bytes make three: 8500, 8500 and 3000, with the indices 0 to
  // 2.
  const auto image = support::makeImage(20000, 1);
  for (uint32_t i : {0u, 1u, 2u}) {  // whole
    const auto d = support::makeDatagram(image, i);
    ASSERT_TRUE(datagramReceive(r, key, "udp 127.0.0.2", d.data(), d.size(), now));
  }
  // Index 2 arrives where 1 is due, so the image is dropped with one fragment lost. Its bytes do
  // not count as received: the total expected below stays at the 20000 of the whole image.
  for (uint32_t i : {0u, 2u}) {  // fragment 1 missing: a gap
    const auto d = support::makeDatagram(image, i);
    ASSERT_TRUE(datagramReceive(r, key, "udp 127.0.0.2", d.data(), d.size(), now));
  }
  // Set by hand, as nothing in this test makes the kernel drop or the receiver refuse; the text
  // must take both from the state.
  r.datagrams_dropped_by_kernel = 7;
  r.senders_refused = 2;
  // The four numbers in braces come back below as viewers, HTTP connections, memory used and
  // memory limit, the last being 1 << 20 = 1048576.
  const std::string text = metricsText(r, {3, 5, 1234, 1 << 20}, now);
  const std::string cam = "{camera=\"127.0.0.2\"}";
  // A cause without drops is listed too, as cut_off with 0, so its series exists before the first
  // such drop.
  for (const std::string& line : std::vector<std::string>{
           "# TYPE camcast_recv_camera_images_total counter",
           "camcast_recv_camera_images_total" + cam + " 1",
           "camcast_recv_camera_drops_total{camera=\"127.0.0.2\",cause=\"gap\"} 1",
           "camcast_recv_camera_drops_total{camera=\"127.0.0.2\",cause=\"cut_off\"} 0",
           "camcast_recv_camera_fragments_lost_total" + cam + " 1",
           "camcast_recv_camera_received_bytes_total" + cam + " 20000",
           "# TYPE camcast_recv_camera_online gauge",
           "camcast_recv_camera_online" + cam + " 1",
           "camcast_recv_viewers 3",
           "camcast_recv_http_connections 5",
           "camcast_recv_memory_used_bytes 1234",
           "camcast_recv_memory_limit_bytes 1048576",
           "camcast_recv_senders_refused_total 2",
           "camcast_recv_datagrams_rejected_total 0",
           "camcast_recv_kernel_dropped_datagrams_total 7",
       })
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  // The timestamp and the rate are looked for by name and labels alone, and their values are left
  // open. The space at the end makes sure that a value follows the labels.
  EXPECT_NE(text.find("camcast_recv_camera_last_image_timestamp_seconds" + cam + " "),
            std::string::npos);
  EXPECT_NE(text.find("camcast_recv_camera_fps" + cam + " "), std::string::npos);
}

// The value of the sample whose line starts with "name " (labels included in
// name), or -1 without one.
long long sampleOf(const std::string& text, const std::string& name) {
  // A line matches when it begins with the name and a space, which rules out the HELP and TYPE
  // lines (they begin with #) and longer names. stoll stops at a decimal point, so this suits
  // whole numbers: 0.25 would read as 0.
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(name + " ", 0) == 0) return std::stoll(l.substr(name.size() + 1));
  return -1;
}

// Three senders give one drop by gap, one by cut-off and one whole image. Both outputs are held
// against the same expected number, so an error common to the two shows as well.
TEST_F(Metrics, ReceiverTotalsAreThoseOfStatsJson) {
  const auto image = support::makeImage(20000, 1);
  sender_key gap, cut;
  gap.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2};
  cut.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 3};
  for (uint32_t i : {0u, 2u}) {  // fragment 1 missing: a gap
    const auto d = support::makeDatagram(image, i);
    ASSERT_TRUE(datagramReceive(r, gap, "udp 127.0.0.2", d.data(), d.size(), now));
  }
  // An image begun, then its sender forgotten: cut off, and no longer listed.
  const auto first = support::makeDatagram(image, 0);
  ASSERT_TRUE(datagramReceive(r, cut, "udp 127.0.0.3", first.data(), first.size(), now));
  // The totals must outlive the sender's own entry: cut_off is expected to be 1 below although the
  // sender that caused it is gone, while udp_senders counts the two that remain.
  senderForget(r, cut, false);
  ASSERT_EQ(r.senders.count(cut), 0u);
  // And one whole image, from a third sender.
  sender_key whole = gap;
  whole.address[15] = 4;
  for (uint32_t i : {0u, 1u, 2u}) {
    const auto d = support::makeDatagram(image, i);
    ASSERT_TRUE(datagramReceive(r, whole, "udp 127.0.0.4", d.data(), d.size(), now));
  }
  // The five numbers differ from one another, so a metric that reads the wrong one of these fields
  // fails. They are assigned, not added: the 7 replaces what senderForget has counted above.
  r.datagrams_not_allowed = 3;
  r.connections_not_allowed = 4;
  r.datagrams_dropped_by_kernel = 5;
  r.connections_refused = 6;
  r.senders_forgotten = 7;
  const std::string text = metricsText(r, {}, now);
  const auto stats = parseJson(statsJson(r, now));
  // The metric is named with its labels, as sampleOf wants it; stats is a path into the JSON, with
  // a dot between an object and its member.
  struct total {
    std::string metric, stats;
    long long expected;
  };
  for (const total& t : std::vector<total>{
           {"camcast_recv_drops_total{cause=\"gap\"}", "drops.gap", 1},
           {"camcast_recv_drops_total{cause=\"repeat\"}", "drops.repeat", 0},
           {"camcast_recv_drops_total{cause=\"out_of_order\"}", "drops.out_of_order", 0},
           {"camcast_recv_drops_total{cause=\"not_jpeg\"}", "drops.not_jpeg", 0},
           {"camcast_recv_drops_total{cause=\"too_large\"}", "drops.too_large", 0},
           {"camcast_recv_drops_total{cause=\"cut_off\"}", "drops.cut_off", 1},
           {"camcast_recv_datagrams_not_allowed_total", "datagrams_not_allowed", 3},
           {"camcast_recv_connections_not_allowed_total", "connections_not_allowed", 4},
           {"camcast_recv_kernel_dropped_datagrams_total", "datagrams_dropped_by_kernel", 5},
           {"camcast_recv_images_total", "images_complete", 1},
           {"camcast_recv_fragments_lost_total", "fragments_lost", 1},
           {"camcast_recv_connections_refused_total", "connections_refused", 6},
           {"camcast_recv_senders_forgotten_total", "senders_forgotten", 7},
           {"camcast_recv_senders{transport=\"udp\"}", "udp_senders", 2},
           {"camcast_recv_senders{transport=\"tcp\"}", "tcp_senders", 0},
       }) {
    EXPECT_EQ(jsonGet<long long>(stats, t.stats), t.expected) << t.stats;
    EXPECT_EQ(sampleOf(text, t.metric), t.expected) << t.metric << "\n" << text;
  }
  EXPECT_TRUE(hasLine(text, "# TYPE camcast_recv_drops_total counter")) << text;
  EXPECT_TRUE(hasLine(text, "# TYPE camcast_recv_senders gauge")) << text;
  // Every cause of /stats.json has its sample (a cause added is not missed).
  EXPECT_EQ(stats.as_object().at("drops").as_object().size(), std::size(kDropCauses));
}

TEST_F(Metrics, FilesAreThoseOfStatsJson) {
  // Five different values, so that two members mixed up cannot pass.
  const file_counts c{.written = 7, .dropped = 6, .failed = 5, .queued = 4, .disk_bytes = 1 << 20};
  struct member {
    std::string metric, stats;
  };
  const std::vector<member> members = {
      {"camcast_recv_files_written_total", "written"},
      {"camcast_recv_files_dropped_total", "dropped"},
      {"camcast_recv_files_failed_total", "failed"},
      {"camcast_recv_files_queued", "queued"},
      {"camcast_recv_files_disk_used_bytes", "disk_bytes"},
  };
  for (const bool disk_limited : {true, false}) {
    SCOPED_TRACE(disk_limited ? "--max-disk" : "no --max-disk");
    const std::string text = fileStatsMetrics(c, disk_limited);
    const boost::json::value json = fileStatsJson(c, disk_limited);
    for (const member& m : members) {
      const boost::json::value& v = json.as_object().at(m.stats);
      // The search covers the whole text, so without a disk bound even the HELP and TYPE lines of
      // this metric must be absent.
      if (v.is_null()) {  // no disk bound: no sample either
        EXPECT_EQ(text.find(m.metric), std::string::npos) << m.metric << "\n" << text;
        continue;
      }
      EXPECT_EQ(sampleOf(text, m.metric), v.to_number<long long>()) << m.metric << "\n" << text;
    }
    // Ties null to the missing disk bound. Without this check, a disk_bytes that is null despite a
    // bound would take the branch for null above and skip the comparison of values.
    EXPECT_EQ(json.as_object().at("disk_bytes").is_null(), !disk_limited);
  }
  const std::string text = fileStatsMetrics(c, true);
  EXPECT_TRUE(hasLine(text, "# TYPE camcast_recv_files_written_total counter")) << text;
  EXPECT_TRUE(hasLine(text, "# TYPE camcast_recv_files_queued gauge")) << text;
  EXPECT_TRUE(hasLine(text, "camcast_recv_files_disk_used_bytes 1048576")) << text;
}

}  // namespace
