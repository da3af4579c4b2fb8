#pragma once

// The JSON the receiver serves (statistics, the camera list) is built as
// Boost.JSON values, whose objects keep their members in the order they are
// set, and written by jsonText. jsonText writes what boost::json::serialize
// writes, compact, except for reals: Boost.JSON writes 29.97 as 2.997E1,
// while these documents show a real with a fixed number of decimals for the
// member it is in (fps 29.97, idle_s 0.020), as they always have; so a
// writer gives the decimals of its reals by member name, and any other real
// is written in its shortest plain form.

#include <boost/json/value.hpp>

#include <chrono>
#include <string>
#include <span>
#include <string_view>

namespace camcast::recv {

struct json_decimals {
  std::string_view member;
  int decimals;
};

// The decimals of the receiver's reals: /stats.json, /cameras.json and the
// camera statistics.
inline constexpr json_decimals kReceiverReals[] = {
    {"uptime_s", 3}, {"fps", 2}, {"bytes_per_second", 0}, {"idle_s", 3}};

// v as compact JSON; a real that is a member named in decimals is written
// with that many decimals.
std::string jsonText(const boost::json::value& v, std::span<const json_decimals> decimals = {});

// "2024-05-01T12:00:00.250Z"
std::string isoTime(std::chrono::system_clock::time_point t);

}  // namespace camcast::recv
