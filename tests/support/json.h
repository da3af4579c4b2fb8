#pragma once

// Reading the receiver's JSON documents in tests, with Boost.JSON: a member
// by its dotted path ("drops.gap", "camera.id").

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace support {

// The document, or null when text is no JSON.
inline boost::json::value parseJson(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return nullptr;
  return v;
}

// The member at path, or null when there is none.
inline const boost::json::value* jsonFind(const boost::json::value& v, std::string_view path) {
  const boost::json::value* at = &v;
  while (true) {
    const auto dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    const boost::json::object* o = at->if_object();
    if (!o) return nullptr;
    auto it = o->find(boost::json::string_view(name.data(), name.size()));
    if (it == o->end()) return nullptr;
    at = &it->value();
    if (dot == std::string_view::npos) return at;
    path = path.substr(dot + 1);
  }
}

template <class T>
T jsonAs(const boost::json::value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(v.as_string());
  } else if constexpr (std::is_same_v<T, bool>) {
    return v.as_bool();
  } else {
    return v.to_number<T>();
  }
}

// The member at path as a T; throws when it is missing or of another kind.
template <class T>
T jsonGet(const boost::json::value& v, std::string_view path) {
  const boost::json::value* at = jsonFind(v, path);
  if (!at) throw std::runtime_error("no member " + std::string(path));
  return jsonAs<T>(*at);
}

// The same, or fallback when it is missing or of another kind.
template <class T>
T jsonGet(const boost::json::value& v, std::string_view path, T fallback) {
  const boost::json::value* at = jsonFind(v, path);
  if (!at) return fallback;
  try {
    return jsonAs<T>(*at);
  } catch (const std::exception&) {
    return fallback;
  }
}

// The array at path; an empty one when it is missing.
inline const boost::json::array& jsonArray(const boost::json::value& v, std::string_view path) {
  static const boost::json::array none;
  const boost::json::value* at = jsonFind(v, path);
  return at && at->is_array() ? at->get_array() : none;
}

}  // namespace support
