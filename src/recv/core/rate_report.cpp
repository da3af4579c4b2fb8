/*
 * Lets the first failure through and counts the later ones until the interval has passed; then
 * either the next failure or a timer's flush tells the count and starts a new interval.
 */
#include "recv/core/rate_report.h"

#include <cmath>

namespace camcast::recv {

std::string rate_limited_report::line(time_point now) const {
  const double seconds = std::chrono::duration<double>(now - last_shown_).count();
  return text_ + " (" + std::to_string(held_) + (held_ == 1 ? " time" : " times") +
         " in the last " + std::to_string(static_cast<long long>(std::lround(seconds))) + " s)";
}

std::optional<std::string> rate_limited_report::occurred(const std::string& text, time_point now) {
  ++total_;
  if (!shown_ || now - last_shown_ >= every_) {
    std::optional<std::string> out;
    if (held_ > 0) {
      ++held_;  // this one too
      // Must come before the resets below, which clear what line reads. Shown at 0 s, held at 1 s
      // and 2 s, then again at 6 s gives "3 times in the last 6 s".
      out = line(now);
    } else {
      out = text;
    }
    text_ = text;
    shown_ = true;
    last_shown_ = now;
    held_ = 0;
    return out;
  }
  text_ = text;
  ++held_;
  return std::nullopt;
}

std::optional<std::string> rate_limited_report::flush(time_point now) {
  if (held_ == 0 || now - last_shown_ < every_) return std::nullopt;
  std::string out = line(now);
  last_shown_ = now;
  held_ = 0;
  return out;
}

}  // namespace camcast::recv
