#pragma once

#include <string_view>

namespace camcast::recv {

// The live view served at /: the MJPEG stream in an <img> and the numbers of
// /stats.json, fetched once a second.
std::string_view httpPage();

}  // namespace camcast::recv
