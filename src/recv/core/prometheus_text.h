#pragma once

// Prometheus' text exposition format (version 0.0.4), for /metrics: metric
// families, each with its HELP and TYPE lines once, then its samples.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace camcast::recv {

constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

using metric_label = std::pair<std::string_view, std::string_view>;

class prometheus_text {
 public:
  // Starts a family: type is "counter" or "gauge".
  void family(std::string_view name, std::string_view type, std::string_view help);

  // A sample of the family begun last (labels in the order given; values are
  // escaped, so text from the network is safe in them).
  void sample(std::string_view name, std::initializer_list<metric_label> labels, uint64_t value);
  void sample(std::string_view name, std::initializer_list<metric_label> labels, double value);

  // A family with one sample without labels.
  void counter(std::string_view name, std::string_view help, uint64_t value);
  void gauge(std::string_view name, std::string_view help, double value);

  const std::string& text() const { return out_; }

 private:
  void head(std::string_view name, std::initializer_list<metric_label> labels);
  std::string out_;
};

}  // namespace camcast::recv
