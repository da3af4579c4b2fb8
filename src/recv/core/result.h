#pragma once

// How a step of the receiver says that it failed: it gives back a result
// holding either its value or a one-line message, and the caller reports the
// message (through the console) and decides what follows. Receiver code
// reports its failures this way, never by ending the process or throwing.

#include <string>
#include <utility>

namespace camcast::recv {

// The message of a failed step, e.g. failure{"bad address 'x'"}.
struct failure {
  std::string error;
};

// The value of a step that has none but success.
struct done {};

template <class T = done>
struct [[nodiscard]] result {
  result() = default;
  result(T v) : value(std::move(v)) {}
  result(failure f) : error(std::move(f.error)) {}

  T value{};
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
  explicit operator bool() const { return ok(); }
};

}  // namespace camcast::recv
