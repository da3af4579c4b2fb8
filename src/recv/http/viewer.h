#pragma once

// A viewer of a camera's MJPEG stream: a connection that asked for
// stream.mjpg, handed over by its session once the request is read.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "recv/http/server.h"

namespace camcast::recv {

// Sends the response header and then every image of the camera with this id
// (empty: whichever is the first camera at each image), or with all of every
// camera (the grid's /cameras.mjpg), until the viewer goes away, its write
// times out or the memory budget drops it (through server.droppers).
void viewerStart(boost::asio::ip::tcp::socket socket, const std::shared_ptr<http_server>& server,
                 std::string camera, bool all);

// An image's arrival as seconds.microseconds since the epoch, as each part's
// X-Timestamp (and a snapshot's) gives it.
std::string timestampText(std::chrono::system_clock::time_point when);

}  // namespace camcast::recv
