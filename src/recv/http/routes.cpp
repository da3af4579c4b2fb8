/*
 * Turns a parsed request into a reply value without touching the socket. route() checks the
 * method, answers the health check, demands the login, then tries the fixed paths and last the
 * camera paths, so the handlers in both tables run only for requests that got past the login.
 * Handlers read the shared http_server (its hub, options and viewer and connection counts) and
 * leave writing, and turning a connection into a viewer, to whoever receives the reply.
 */
#include "recv/http/routes.h"

#include <chrono>

#include "recv/core/cameras.h"
#include "recv/core/json.h"
#include "recv/http/camera_pages.h"
#include "recv/http/http_auth.h"

namespace camcast::recv {

namespace {

namespace bhttp = boost::beast::http;

text_reply text(bhttp::status status, std::string body) {
  return text_reply{.status = status, .body = std::move(body), .headers = {}, .close = false};
}

text_reply notFound() { return text(bhttp::status::not_found, "Not found\n"); }

// The newest image of the camera with this id; empty: of the first camera.
reply snapshot(http_server& server, const std::string& id) {
  published_image image = server.hub.latest(id);
  // A snapshot_reply must carry an image, because its writer dereferences jpeg for the
  // Content-Length; a null pointer has to end here.
  if (!image.jpeg) {
    text_reply r = text(bhttp::status::service_unavailable, "No image has been received yet\n");
    r.headers = {{bhttp::field::retry_after, "1"}, {bhttp::field::cache_control, "no-store"}};
    return r;
  }
  return snapshot_reply{std::move(image)};
}

// The stream of the camera with this id (empty: of the first camera), or of
// every camera. Viewers beyond the cap are turned away, so that a few
// connections stay for the pages, snapshots and statistics.
reply stream(const request& req, http_server& server, const std::string& id, bool all = false) {
  // HEAD is let through at the cap because it gets headers only and never becomes a viewer. With
  // max_viewers at 252, a GET that finds 252 viewers is refused.
  if (!req.head && server.viewers >= server.options.max_viewers) {
    text_reply r = text(bhttp::status::service_unavailable, "Too many viewers; try again later\n");
    r.headers = {{bhttp::field::retry_after, "10"}};
    // Closing makes the refused client give its connection back instead of holding it by
    // keep-alive.
    r.close = true;
    return r;
  }
  return stream_reply{.camera = id, .all = all};
}

// The paths of the server, each answered by its function.
struct server_route {
  std::string_view path;
  reply (*answer)(const request& req, http_server& server);
};

// Paths must match whole. The query is already cut off, so "/stats.json?x=1" still finds
// "/stats.json".
const server_route kServerRoutes[] = {
    {"/", [](const request&, http_server&) -> reply { return page_reply{gridPage()}; }},
    {"/index.html", [](const request&, http_server&) -> reply { return page_reply{gridPage()}; }},
    {"/stats.json",
     [](const request&, http_server& s) -> reply {
       return json_reply{s.options.stats_json ? s.options.stats_json() : std::string("{}")};
     }},
    {"/cameras.json",
     [](const request&, http_server& s) -> reply {
       return json_reply{camerasJson(s.hub.cameras, std::chrono::steady_clock::now())};
     }},
    {"/snapshot.jpg", [](const request&, http_server& s) { return snapshot(s, ""); }},
    {"/stream.mjpg", [](const request& req, http_server& s) { return stream(req, s, ""); }},
    {"/cameras.mjpg", [](const request& req, http_server& s) { return stream(req, s, "", true); }},
    {"/metrics",
     [](const request&, http_server& s) -> reply {
       // Calling an empty std::function throws, so it is tested first.
       if (!s.options.metrics_text) return notFound();
       return metrics_reply{s.options.metrics_text(s.viewers, s.connections)};
     }},
};

// For a load balancer's health check, so without a login: the status alone
// says whether a camera is online.
reply healthz(http_server& server) {
  // Taken once, so that every camera is judged at the same instant.
  const auto now = std::chrono::steady_clock::now();
  // Stays false when there are no cameras, which gives 503.
  bool online = false;
  for (const camera& c : server.hub.cameras.cameras)
    online = online || cameraOnline(server.hub.cameras, c, now);
  text_reply r = text(online ? bhttp::status::ok : bhttp::status::service_unavailable, "");
  r.headers = {{bhttp::field::cache_control, "no-store"}};
  return r;
}

// What lies below /camera/ID/ ("" is the camera's page itself).
struct camera_route {
  std::string_view path;
  reply (*answer)(const request& req, http_server& server, camera& c);
};

// Handlers here receive a camera that cameraRoute() has already found, so they need no check for
// an unknown id.
const camera_route kCameraRoutes[] = {
    {"", [](const request&, http_server&, camera&) -> reply { return page_reply{cameraPage()}; }},
    {"index.html",
     [](const request&, http_server&, camera&) -> reply { return page_reply{cameraPage()}; }},
    {"stream.mjpg",
     [](const request& req, http_server& s, camera& c) { return stream(req, s, c.id); }},
    {"snapshot.jpg", [](const request&, http_server& s, camera& c) { return snapshot(s, c.id); }},
    {"stats.json",
     [](const request&, http_server& s, camera& c) -> reply {
       if (s.options.camera_stats_json) return json_reply{s.options.camera_stats_json(c)};
       boost::json::object o;
       o["camera"] = cameraObject(s.hub.cameras, c, std::chrono::steady_clock::now());
       o["senders"] = boost::json::array();
       return json_reply{jsonText(o, kReceiverReals)};
     }},
};

constexpr std::string_view kCameraPrefix = "/camera/";

reply cameraRoute(const request& req, http_server& server) {
  // For "/camera/cam1/stats.json" rest is "cam1/stats.json", the slash is at 4, the id is "cam1"
  // and what is "stats.json". For "/camera/cam1" there is no slash, so the whole rest is the id,
  // and the redirect to "cam1/" resolves to "/camera/cam1/".
  const std::string_view rest = req.path.substr(kCameraPrefix.size());
  const auto slash = rest.find('/');
  camera* c = cameraById(server.hub.cameras, rest.substr(0, slash));
  if (!c) return text(bhttp::status::not_found, "No such camera\n");
  // The page's relative URLs need the slash.
  if (slash == std::string_view::npos) return redirect_reply{c->id + "/"};
  const std::string_view what = rest.substr(slash + 1);
  for (const camera_route& r : kCameraRoutes)
    if (r.path == what) return r.answer(req, server, *c);
  return notFound();
}

}  // namespace

// The result holds a reference to message and views into its target, so message must outlive it
// and stay unchanged. Without a '?', substr(0, npos) takes the whole target as the path.
request requestOf(const http_request& message) {
  const std::string_view target = ssv(message.target());
  const auto q = target.find('?');
  return request{.message = message,
                 .path = target.substr(0, q),
                 .query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1),
                 .head = message.method() == bhttp::verb::head};
}

reply route(const request& req, http_server& server) {
  // HEAD takes the same way through the tables as GET; req.head tells the writer to leave out the
  // body.
  if (req.message.method() != bhttp::verb::get && !req.head) {
    text_reply r = text(bhttp::status::method_not_allowed, "Only GET and HEAD are served\n");
    r.headers = {{bhttp::field::allow, "GET, HEAD"}};
    return r;
  }
  // Must stay ahead of the login check, or a probe without credentials would get 401 whatever the
  // cameras' state.
  if (req.path == "/healthz") return healthz(server);
  // Empty credentials mean that no login is set up. A missing Authorization header reads as an
  // empty string, which basicAuthOk() turns down by its length.
  if (!server.credentials.empty() &&
      !basicAuthOk(ssv(req.message[bhttp::field::authorization]), server.credentials)) {
    text_reply r = text(bhttp::status::unauthorized, "Authentication required\n");
    r.headers = {{bhttp::field::www_authenticate, "Basic realm=\"camcast\", charset=\"UTF-8\""}};
    return r;
  }
  for (const server_route& r : kServerRoutes)
    if (r.path == req.path) return r.answer(req, server);
  // The prefix ends in a slash, so "/cameras.mjpg" can't match it, and a bare "/camera" is not
  // found.
  if (req.path.substr(0, kCameraPrefix.size()) == kCameraPrefix) return cameraRoute(req, server);
  return notFound();
}

}  // namespace camcast::recv
