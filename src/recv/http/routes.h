#pragma once

// What the HTTP side answers: route() takes a request and gives back a reply
// value; the session (server.cpp) only reads requests and writes replies.
//
// A new endpoint is one more line in a table of routes.cpp (the server's
// paths, or those below /camera/ID/) and, when no reply kind below fits, one
// more kind in reply and its writing in server.cpp.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "recv/core/hub.h"
#include "recv/http/server.h"

namespace camcast::recv {

using http_request = boost::beast::http::request<boost::beast::http::empty_body>;

// A request as the routes see it.
struct request {
  const http_request& message;  // the method, every header
  std::string_view path;        // the target up to '?'
  std::string_view query;       // after '?'; empty when none
  bool head = false;            // a HEAD request: the reply's header block alone goes out
};

// Its path and query split off the target.
request requestOf(const http_request& message);

// A plain-text answer (errors, refusals, notices), status and headers as given.
struct text_reply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string body;
  // Set before Server and Content-Type, in this order.
  std::vector<std::pair<boost::beast::http::field, std::string>> headers;
  bool close = false;  // the connection goes after it, whatever the request asked
};

// A JSON document, 200, never cached.
struct json_reply {
  std::string body;
};

// An HTML page, 200, revalidated at each load.
struct page_reply {
  std::string_view html;
};

// A camera's newest image, 200; X-Camcast-Camera and X-Camcast-Sequence name
// it (the grid page asks again only for a newer one).
struct snapshot_reply {
  published_image image;
};

// 301 to location (relative to the request's path).
struct redirect_reply {
  std::string location;
};

// The MJPEG stream of the camera with this id (empty: of the first camera),
// or of every camera. The connection becomes a viewer (viewer.h); a HEAD
// request gets the stream's header block alone.
struct stream_reply {
  std::string camera;
  bool all = false;
};

// Metrics in Prometheus' text format (version 0.0.4), 200, never cached.
struct metrics_reply {
  std::string body;
};

using reply = std::variant<text_reply, json_reply, page_reply, snapshot_reply, redirect_reply,
                           stream_reply, metrics_reply>;

// The answer to req: the method and the login are checked first, then the
// path is looked up in the tables of routes.cpp.
reply route(const request& req, http_server& server);

}  // namespace camcast::recv
