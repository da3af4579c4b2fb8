/*
 * Turns JSON values and clock times into text. jsonText hands an empty string to a recursive walk
 * that appends to it. Objects and arrays are spelled out here so that reals get the decimals
 * chosen for their member, while keys and other scalars go through Boost's serializer.
 */
#include "recv/core/json.h"

#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace camcast::recv {

namespace {

namespace json = boost::json;

void real(std::string& out, double v, int decimals) {
  // The largest double has 309 digits before the point, so with sign, point and three decimals it
  // needs 314 characters.
  char buf[400];
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no infinity nor NaN
    return;
  }
  if (decimals >= 0) {
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    out += buf;
    return;
  }
  // The shortest plain form that reads back as v.
  for (int precision = 1; precision <= 17; ++precision) {
    // For 29.97, one digit gives 3e+01, two or three give 30, and four read back equal; 17 digits
    // are enough for any double.
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  out += buf;
}

void write(std::string& out, const json::value& v, int decimals,
           std::span<const json_decimals> table) {
  switch (v.kind()) {
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        out += json::serialize(json::string_view(member.key()));
        out += ':';
        // Reset for each member, so neither a nested object's members nor an array's elements
        // inherit the decimals of the member around them.
        int d = -1;
        for (const auto& entry : table)
          if (entry.member == std::string_view(member.key().data(), member.key().size()))
            d = entry.decimals;
        write(out, member.value(), d, table);
      }
      out += '}';
      break;
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write(out, element, -1, table);
      }
      out += ']';
      break;
    }
    case json::kind::double_: real(out, v.get_double(), decimals); break;
    default: out += json::serialize(v); break;  // strings, integers, true, false, null
  }
}

}  // namespace

std::string jsonText(const json::value& v, std::span<const json_decimals> decimals) {
  std::string out;
  write(out, v, -1, decimals);
  return out;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  // 1714564800250 ms splits into 1714564800 whole seconds and 250 for the fraction.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace camcast::recv
