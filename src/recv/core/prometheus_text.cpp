/*
 * Builds the metrics page by appending to one string. A family writes its HELP and TYPE lines, and
 * the samples that follow must carry the same name, since nothing here checks it. Both kinds of
 * sample share head for the part before the value, then add the number and the newline that ends
 * the line.
 */
#include "recv/core/prometheus_text.h"

#include <cmath>
#include <cstdio>

namespace camcast::recv {

namespace {

// HELP text escapes backslash and newline; label values also the double quote.
void escaped(std::string& out, std::string_view s, bool quote) {
  // Reads from s and appends to out, so a backslash added here is not escaped again.
  for (const char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quote && c == '"')
      out += "\\\"";
    else
      out += c;
  }
}

}  // namespace

void prometheus_text::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void prometheus_text::head(std::string_view name, std::initializer_list<metric_label> labels) {
  out_ += name;
  // Without labels the braces are left out; with the pair a, b the result is name{a="b"} and a
  // space.
  if (labels.size() != 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += key;
      out_ += "=\"";
      escaped(out_, value, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void prometheus_text::sample(std::string_view name, std::initializer_list<metric_label> labels,
                             uint64_t value) {
  head(name, labels);
  // Integers keep all their digits: 1234567890123456 would come out of the %.15g below as
  // 1.23456789012346e+15.
  out_ += std::to_string(value);
  out_ += '\n';
}

void prometheus_text::sample(std::string_view name, std::initializer_list<metric_label> labels,
                             double value) {
  head(name, labels);
  // printf would spell these nan and inf, so the format's own spellings are written by hand.
  if (std::isnan(value)) {
    out_ += "NaN";
  } else if (std::isinf(value)) {
    out_ += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", value);
    out_ += buf;
  }
  out_ += '\n';
}

void prometheus_text::counter(std::string_view name, std::string_view help, uint64_t value) {
  family(name, "counter", help);
  sample(name, {}, value);
}

void prometheus_text::gauge(std::string_view name, std::string_view help, double value) {
  family(name, "gauge", help);
  sample(name, {}, value);
}

}  // namespace camcast::recv
