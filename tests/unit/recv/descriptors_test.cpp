// The caps on connections below the descriptor limit.

#include "recv/descriptors.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using namespace camcast::recv;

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
