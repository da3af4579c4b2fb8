// /metrics' text: the writer's escaping, and the families and samples of a
// receiver that got one image from a camera and dropped one (a gap).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "recv/core/prometheus_text.h"
#include "recv/ingest/metrics.h"
#include "recv/ingest/reassembly.h"
#include "support/test_images.h"
#include "support/wire.h"

using namespace camcast::recv;

namespace {

bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

TEST(PrometheusText, EscapesLabelValuesAndHelp) {
  prometheus_text m;
  m.family("x_total", "counter", "a \\ b\nc \"d\"");
  m.sample("x_total", {{"camera", "a\"b\\c\nd"}, {"cause", "gap"}},
           uint64_t{18446744073709551615u});
  m.gauge("y", "y.", 0.25);
  EXPECT_EQ(m.text(),
            "# HELP x_total a \\\\ b\\nc \"d\"\n"
            "# TYPE x_total counter\n"
            "x_total{camera=\"a\\\"b\\\\c\\nd\",cause=\"gap\"} 18446744073709551615\n"
            "# HELP y y.\n"
            "# TYPE y gauge\n"
            "y 0.25\n");
}

TEST(Metrics, CameraAndReceiverFamilies) {
  image_hub hub;
  memory_budget budget(1 << 20);
  hub.cameras.budget = &budget;
  ASSERT_TRUE(camerasInit(hub.cameras, camera_options{}));
  reassembly_state r;
  r.hub = &hub;
  r.budget = &budget;
  steady_time now{std::chrono::seconds(1000)};
  reassemblyReset(r, now);
  sender_key key;
  key.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2};
  const auto image = support::makeImage(20000, 1);
  for (uint32_t i : {0u, 1u, 2u}) {  // whole
    const auto d = support::makeDatagram(image, i);
    ASSERT_TRUE(datagramReceive(r, key, "udp 127.0.0.2", d.data(), d.size(), now));
  }
  for (uint32_t i : {0u, 2u}) {  // fragment 1 missing: a gap
    const auto d = support::makeDatagram(image, i);
    ASSERT_TRUE(datagramReceive(r, key, "udp 127.0.0.2", d.data(), d.size(), now));
  }
  r.datagrams_dropped_by_kernel = 7;
  r.senders_refused = 2;
  const std::string text = metricsText(r, {3, 5, 1234, 1 << 20}, now);
  const std::string cam = "{camera=\"127.0.0.2\"}";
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
  EXPECT_NE(text.find("camcast_recv_camera_last_image_timestamp_seconds" + cam + " "),
            std::string::npos);
  EXPECT_NE(text.find("camcast_recv_camera_fps" + cam + " "), std::string::npos);
}

}  // namespace
