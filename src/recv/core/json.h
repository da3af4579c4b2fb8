#pragma once

// The few pieces of JSON the receiver writes (statistics, the camera list).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace camcast::recv {

// A JSON string; text from the network (sender names) may hold anything.
inline void jsonString(std::string& out, const std::string& s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
}

inline void jsonNumber(std::string& out, const char* name, uint64_t value) {
  out += '"';
  out += name;
  out += "\":" + std::to_string(value);
}

inline void jsonReal(std::string& out, const char* name, double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%s\":%.*f", name, decimals, value);
  out += buf;
}

// "2024-05-01T12:00:00.250Z"
inline std::string isoTime(std::chrono::system_clock::time_point t) {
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
