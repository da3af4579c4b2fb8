#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>

#include "recv/hub.h"

namespace camcast::recv {

struct http_options {
  std::string address = "127.0.0.1";  // exposing it takes an explicit option
  uint16_t port = 8080;
  std::string credentials_file;       // "user:password" on its first line; empty: no login
};

// Starts serving /, /stream.mjpg, /snapshot.jpg and /stats.json on io.
// Throws std::runtime_error with a one-line message when it cannot listen
// or the credentials file cannot be read.
// hub must outlive every handler that io still holds. May be called more than
// once (one listener each).
void http_start(boost::asio::io_context& io, const http_options& options, image_hub& hub);

// The port that the last http_start listens on: the one the system chose when
// options.port was 0.
uint16_t http_bound_port();

}  // namespace camcast::recv
