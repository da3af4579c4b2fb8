#pragma once

// A failure that can repeat many times a second (an accept that fails for
// want of descriptors, say) is reported at once, and then at most once per
// interval, with the count of the times it came meanwhile.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace camcast::recv {

class rate_limited_report {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  explicit rate_limited_report(duration every = std::chrono::seconds(5)) : every_(every) {}

  // The failure came once more. Returns the line to print now, if any:
  // "text" the first time, "text (N times in the last 5 s)" afterwards.
  std::optional<std::string> occurred(const std::string& text, time_point now);

  // The line for what was held back, once the interval is over (call it from
  // a timer, so that the last count of a burst is told too).
  std::optional<std::string> flush(time_point now);

  uint64_t total() const { return total_; }

 private:
  std::string line(time_point now) const;

  duration every_;
  std::string text_;
  time_point last_shown_{};
  bool shown_ = false;
  uint64_t held_ = 0;
  uint64_t total_ = 0;
};

}  // namespace camcast::recv
