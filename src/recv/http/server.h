#pragma once

// What the parts of the HTTP side share: the server's state, which the
// sessions (server.cpp), the viewers (viewer.cpp) and the routes (routes.cpp)
// read. Inside the http room only; its interface to the rest is http.h.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "recv/core/hub.h"
#include "recv/core/rate_report.h"
#include "recv/http/http.h"

namespace camcast::recv {

struct mjpeg_viewer;

struct http_server {
  http_server(boost::asio::io_context& io, image_hub& h, const http_options& o)
      : acceptor(io), retry(io), hub(h), options(o) {}
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer retry;  // after an accept failure such as EMFILE
  image_hub& hub;
  http_options options;
  std::string credentials;  // "user:password"; empty: no login
  size_t connections = 0;   // open now, viewers included
  size_t viewers = 0;
  std::map<boost::asio::ip::address, size_t> per_address;  // open now, by client address
  // How the budget drops each stalled client of this server that it counts
  // (viewers, snapshot writers), by their number in it.
  std::map<uint64_t, std::function<void()>> droppers;
  rate_limited_report accept_errors;
};

// Counts a connection of srv from address for as long as it lives.
struct connection_count {
  connection_count(http_server& srv, const boost::asio::ip::address& from, bool viewer = false)
      : server(srv), address(from), is_viewer(viewer) {
    ++server.connections;
    ++server.per_address[address];
    if (is_viewer) ++server.viewers;
  }
  ~connection_count() {
    --server.connections;
    if (auto it = server.per_address.find(address);
        it != server.per_address.end() && --it->second == 0)
      server.per_address.erase(it);
    if (is_viewer) --server.viewers;
  }
  connection_count(const connection_count&) = delete;
  connection_count& operator=(const connection_count&) = delete;
  http_server& server;
  boost::asio::ip::address address;
  bool is_viewer;
};

// The client's address (unspecified when the connection is already gone).
inline boost::asio::ip::address peerAddress(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  return ec ? boost::asio::ip::address() : peer.address();
}

// The MJPEG stream. Each part's header block names its image's size and
// arrival; the boundary goes out right behind each image, so that a client
// that cuts parts at boundaries (as browsers do) has the image whole at once.
constexpr std::string_view kMjpegContentType = "multipart/x-mixed-replace; boundary=camcastframe";
constexpr std::string_view kMjpegBoundary = "--camcastframe\r\n";
constexpr std::string_view kMjpegAfterImage = "\r\n--camcastframe\r\n";

// Beast of this Boost has a string_view of its own.
inline boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }
inline std::string_view ssv(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace camcast::recv
