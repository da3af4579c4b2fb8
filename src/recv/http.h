#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>

#include "recv/hub.h"

namespace recv {

struct http_options {
  std::string address = "127.0.0.1";  // exposing it takes an explicit option
  uint16_t port = 8080;
  std::string credentials_file;       // "user:password" on its first line; empty: no login
};

// Starts serving /, /stream.mjpg, /snapshot.jpg and /stats.json on io.
// Throws std::runtime_error with a one-line message when it cannot listen
// or the credentials file cannot be read.
void http_start(boost::asio::io_context& io, const http_options& options, image_hub& hub);

}  // namespace recv
