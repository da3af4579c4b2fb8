// A failure that repeats, reported at once and then once per interval.

#include "recv/core/rate_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace camcast::recv;
using namespace std::chrono_literals;
const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;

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

}  // namespace
