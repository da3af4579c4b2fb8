#include "recv/http/http.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recv/http/http_auth.h"
#include "recv/http/camera_pages.h"
#include "recv/core/rate_report.h"

namespace camcast::recv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Beast of this Boost has a string_view of its own.
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }
std::string_view ssv(beast::string_view s) { return {s.data(), s.size()}; }

// Each part's header block names its image's size and arrival; the
// boundary goes out right behind each image, so that a client that cuts parts
// at boundaries (as browsers do) has the image whole at once.
constexpr std::string_view kMjpegContentType = "multipart/x-mixed-replace; boundary=camcastframe";
constexpr std::string_view kMjpegBoundary = "--camcastframe\r\n";
constexpr std::string_view kMjpegAfterImage = "\r\n--camcastframe\r\n";

// A part's header block: its image's type and size, its arrival as
// seconds.microseconds since the epoch, its camera and its sequence number,
// and the blank line that ends the block.
std::string mjpegPartHeader(size_t size, std::chrono::system_clock::time_point when,
                            const std::string& camera, uint64_t sequence) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(size) +
         "\r\nX-Timestamp: " + stamp + "\r\nX-Camcast-Camera: " + camera +
         "\r\nX-Camcast-Sequence: " + std::to_string(sequence) + "\r\n\r\n";
}

constexpr size_t kRequestLimit = 8192;  // request line and headers; no body is accepted
constexpr auto kRequestTimeout = std::chrono::seconds(30);

struct mjpeg_viewer;

struct http_server {
  http_server(asio::io_context& io, image_hub& h, const http_options& o)
      : acceptor(io),
        retry(io),
        hub(h),
        stats_json(o.stats_json),
        camera_stats_json(o.camera_stats_json),
        console(o.console),
        options(o) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // after an accept failure such as EMFILE
  image_hub& hub;
  std::function<std::string()> stats_json;
  std::function<std::string(camera&)> camera_stats_json;
  console_state* console;
  http_options options;
  std::string credentials;  // "user:password"; empty: no login
  size_t connections = 0;   // open now, viewers included
  size_t viewers = 0;
  std::map<uint64_t, std::weak_ptr<mjpeg_viewer>> by_budget_id;  // for the budget to drop one
  rate_limited_report accept_errors;
};

// Counts a connection of srv for as long as it lives.
struct connection_count {
  explicit connection_count(http_server& srv, bool viewer = false)
      : server(srv), is_viewer(viewer) {
    ++server.connections;
    if (is_viewer) ++server.viewers;
  }
  ~connection_count() {
    --server.connections;
    if (is_viewer) --server.viewers;
  }
  connection_count(const connection_count&) = delete;
  connection_count& operator=(const connection_count&) = delete;
  http_server& server;
  bool is_viewer;
};

// How a response goes out, taken from its request.
struct reply_form {
  unsigned version = 11;  // HTTP/1.1
  bool keep_alive = false;
  bool head_only = false;  // a HEAD request: the header block alone
};

using jpeg_ptr = std::shared_ptr<const std::vector<uint8_t>>;

// One viewer of an MJPEG stream: of one camera, or of every camera (the
// grid's /cameras.mjpg). At most one image is being written, and at most one
// per camera waits; a newer image of a camera replaces its waiting one (which
// keeps its turn), so a slow viewer skips images and holds no more than one
// per camera besides the one under way, which it shares with the hub. The
// cameras' waiting images go out in the order they came. All are counted in
// the memory budget; a write that makes no progress for the write timeout
// closes the viewer, and a stalled one may be dropped sooner for the budget.
struct mjpeg_viewer : std::enable_shared_from_this<mjpeg_viewer> {
  mjpeg_viewer(tcp::socket s, std::shared_ptr<http_server> srv, std::string id, bool every)
      : socket(std::move(s)),
        server(std::move(srv)),
        camera(std::move(id)),
        all(every),
        count(*server, true),
        deadline(socket.get_executor()) {}
  ~mjpeg_viewer() {
    if (subscription != 0) server->hub.unsubscribe(subscription);
    leaveBudget();
  }

  // An image that waits for its turn.
  struct part {
    pinned_image image;
    std::chrono::system_clock::time_point when{};  // its arrival
    std::string camera;
    uint64_t sequence = 0;
  };

  tcp::socket socket;
  std::shared_ptr<http_server> server;
  std::string camera;  // its id; empty: whichever is the first camera at each image
  bool all = false;    // every camera's images
  connection_count count;
  asio::steady_timer deadline;  // the write timeout
  int subscription = 0;
  uint64_t budget_id = 0;
  std::string head;
  pinned_image sending;
  std::map<std::string, part> waiting;  // by camera id ("" for a one-camera viewer)
  std::deque<std::string> turns;        // the keys of waiting, oldest first
  uint64_t waiting_bytes = 0;
  std::string part_header;  // of the image being sent
  bool writing = false;
  bool closed = false;
  std::chrono::steady_clock::time_point progress{};  // of the write under way
  std::array<char, 512> discard{};

  memory_budget* budget() const { return server->options.budget; }

  void start() {
    head =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: " +
        std::string(kMjpegContentType) +
        "\r\n"
        "Cache-Control: no-cache, no-store, must-revalidate\r\n"
        "Pragma: no-cache\r\n"
        "Connection: close\r\n"
        "\r\n" +
        std::string(kMjpegBoundary);
    std::weak_ptr<mjpeg_viewer> weak = shared_from_this();
    if (budget()) {
      budget_id = budget()->viewerAdd();
      server->by_budget_id[budget_id] = weak;
    }
    subscription = server->hub.subscribe([weak](const published_image& image) {
      auto self = weak.lock();
      if (self &&
          (self->all || (self->camera.empty() ? image.primary : image.camera == self->camera)))
        self->offer(image);
    });
    // The newest image (of every camera) goes out right behind the response
    // head, so that a client has a picture at once rather than at the
    // camera's next image.
    if (all) {
      for (const auto& c : server->hub.cameras.cameras) {
        if (c.jpeg) offer(server->hub.latest(c.id), false);
      }
    } else {
      offer(server->hub.latest(camera), false);
    }
    const std::array<asio::const_buffer, 1> parts{asio::buffer(head)};
    write(parts);
    watch();
  }

  void offer(const published_image& image, bool send = true) {
    if (closed || !image.jpeg) return;
    const std::string key = all ? image.camera : std::string();
    auto [it, added] = waiting.try_emplace(key);
    if (added) turns.push_back(key);
    waiting_bytes -= it->second.image.size();
    it->second.image = pinned_image(budget(), image.jpeg);
    it->second.when = image.when;
    it->second.camera = image.camera;
    it->second.sequence = image.sequence;
    waiting_bytes += it->second.image.size();
    if (!send) return;
    if (!writing) {
      sendWaiting();
    } else if (budget()) {
      budget()->viewerWriting(budget_id, sending.size() + waiting_bytes, progress);
    }
    // Over the budget: the stalled viewers holding the most make way.
    if (budget()) budget()->makeRoom(0, std::chrono::steady_clock::now());
  }

  void sendWaiting() {
    if (turns.empty()) {
      writing = false;
      return;
    }
    auto it = waiting.find(turns.front());
    turns.pop_front();
    part p = std::move(it->second);
    waiting.erase(it);
    waiting_bytes -= p.image.size();
    sending = std::move(p.image);
    part_header = mjpegPartHeader(sending.size(), p.when, p.camera, p.sequence);
    const std::array<asio::const_buffer, 3> parts{
        asio::buffer(part_header), asio::buffer(*sending.get()), asio::buffer(kMjpegAfterImage)};
    write(parts);
  }

  // Writes parts, noting every step of progress: the write timeout counts
  // from the last one.
  template <class Buffers>
  void write(const Buffers& parts) {
    writing = true;
    progress = std::chrono::steady_clock::now();
    if (budget()) budget()->viewerWriting(budget_id, sending.size() + waiting_bytes, progress);
    armDeadline(server->options.write_timeout);
    auto self = shared_from_this();
    asio::async_write(
        socket, parts,
        [self](const error_code& ec, size_t) -> size_t {
          if (ec) return 0;
          self->progress = std::chrono::steady_clock::now();
          if (self->budget())
            self->budget()->viewerWriting(
                self->budget_id, self->sending.size() + self->waiting_bytes, self->progress);
          return 65536;
        },
        [self](error_code ec, size_t) { self->written(ec); });
  }

  void armDeadline(std::chrono::steady_clock::duration after) {
    deadline.expires_after(after);
    deadline.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed || !self->writing) return;
      const auto since = std::chrono::steady_clock::now() - self->progress;
      if (since >= self->server->options.write_timeout) return self->close();
      self->armDeadline(self->server->options.write_timeout - since);
    });
  }

  void written(error_code ec) {
    sending.reset();
    writing = false;
    deadline.cancel();
    if (ec || closed) return close();
    if (budget()) budget()->viewerWritten(budget_id, waiting_bytes);
    sendWaiting();
  }

  // The viewer sends nothing more; reading only notices that it went away.
  void watch() {
    socket.async_read_some(asio::buffer(discard),
                           [self = shared_from_this()](error_code ec, size_t) {
                             if (ec) return self->close();
                             self->watch();
                           });
  }

  void leaveBudget() {
    if (budget_id == 0) return;
    if (budget()) budget()->viewerRemove(budget_id);
    server->by_budget_id.erase(budget_id);
    budget_id = 0;
  }

  // Lets go of both images at once: a viewer closed for the budget frees
  // them now, not when its last handler has run.
  void close() {
    if (closed) return;
    closed = true;
    if (subscription != 0) server->hub.unsubscribe(subscription);
    subscription = 0;
    waiting.clear();
    turns.clear();
    waiting_bytes = 0;
    sending.reset();
    leaveBudget();
    deadline.cancel();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

// One connection until it asks for /stream.mjpg (then it becomes a viewer) or
// closes; requests on it are answered one after the other.
struct http_session : std::enable_shared_from_this<http_session> {
  http_session(tcp::socket s, std::shared_ptr<http_server> srv)
      : stream(std::move(s)), server(std::move(srv)), count(*server) {}

  beast::tcp_stream stream;
  std::shared_ptr<http_server> server;
  connection_count count;
  beast::flat_buffer buffer{kRequestLimit};
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser;
  // The response being written, kept alive until the write is done.
  std::shared_ptr<void> response;
  jpeg_ptr snapshot;

  void readRequest() {
    parser.emplace();
    parser->header_limit(kRequestLimit);
    parser->body_limit(0);
    stream.expires_after(kRequestTimeout);
    bhttp::async_read(stream, buffer, *parser,
                      [self = shared_from_this()](error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == beast::error::timeout) {
      return finish();
    }
    if (ec) {
      // Unparsable, too large or with a body: answer once, then hang up.
      return sendText(bhttp::status::bad_request, "Bad request\n",
                      reply_form{.version = 11, .keep_alive = false, .head_only = false});
    }
    handle(parser->get());
  }

  void handle(const bhttp::request<bhttp::empty_body>& req) {
    const bool head = req.method() == bhttp::verb::head;
    const reply_form form{
        .version = req.version(), .keep_alive = req.keep_alive(), .head_only = head};
    const unsigned version = form.version;
    if (req.method() != bhttp::verb::get && !head) {
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
          bhttp::status::method_not_allowed, version);
      res->set(bhttp::field::allow, "GET, HEAD");
      return sendString(res, "Only GET and HEAD are served\n", "text/plain; charset=utf-8", form);
    }

    if (!server->credentials.empty() &&
        !basicAuthOk(ssv(req[bhttp::field::authorization]), server->credentials)) {
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::unauthorized,
                                                                       version);
      res->set(bhttp::field::www_authenticate, "Basic realm=\"camcast\", charset=\"UTF-8\"");
      return sendString(res, "Authentication required\n", "text/plain; charset=utf-8", form);
    }

    std::string_view target = ssv(req.target());
    target = target.substr(0, target.find('?'));

    if (target == "/" || target == "/index.html") return sendPage(gridPage(), form);
    if (target == "/stats.json") {
      return sendJson(server->stats_json ? server->stats_json() : std::string("{}"), form);
    }
    if (target == "/cameras.json")
      return sendJson(camerasJson(server->hub.cameras, std::chrono::steady_clock::now()), form);
    if (target == "/snapshot.jpg") return sendSnapshot("", form);
    if (target == "/stream.mjpg") return sendStream("", form);
    if (target == "/cameras.mjpg") return sendStream("", form, true);

    // /camera/ID/ and what lies below it
    constexpr std::string_view prefix = "/camera/";
    if (target.substr(0, prefix.size()) == prefix) {
      const std::string_view rest = target.substr(prefix.size());
      const auto slash = rest.find('/');
      camera* c = cameraById(server->hub.cameras, rest.substr(0, slash));
      if (!c) return sendText(bhttp::status::not_found, "No such camera\n", form);
      if (slash == std::string_view::npos) {
        // The page's relative URLs need the slash.
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
            bhttp::status::moved_permanently, version);
        res->set(bhttp::field::location, bsv(c->id + "/"));
        return sendString(res, "See " + c->id + "/\n", "text/plain; charset=utf-8", form);
      }
      const std::string_view what = rest.substr(slash + 1);
      if (what.empty() || what == "index.html") return sendPage(cameraPage(), form);
      if (what == "stream.mjpg") return sendStream(c->id, form);
      if (what == "snapshot.jpg") return sendSnapshot(c->id, form);
      if (what == "stats.json") {
        return sendJson(
            server->camera_stats_json
                ? server->camera_stats_json(*c)
                : "{\"camera\":" +
                      cameraJson(server->hub.cameras, *c, std::chrono::steady_clock::now()) +
                      ",\"senders\":[]}",
            form);
      }
    }
    sendText(bhttp::status::not_found, "Not found\n", form);
  }

  void sendPage(std::string_view page, const reply_form& form) {
    auto res =
        std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::ok, form.version);
    res->set(bhttp::field::cache_control, "no-cache");
    sendString(res, std::string(page), "text/html; charset=utf-8", form);
  }

  void sendJson(std::string json, const reply_form& form) {
    auto res =
        std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::ok, form.version);
    res->set(bhttp::field::cache_control, "no-store");
    sendString(res, std::move(json), "application/json", form);
  }

  // The stream of the camera with this id (empty: of the first camera), or
  // of every camera.
  void sendStream(const std::string& id, const reply_form& form, bool all = false) {
    if (form.head_only) {
      auto res =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::ok, form.version);
      res->set(bhttp::field::content_type, bsv(kMjpegContentType));
      res->set(bhttp::field::cache_control, "no-cache, no-store, must-revalidate");
      res->keep_alive(false);
      return send(res, true);
    }
    if (server->viewers >= server->options.max_viewers) {
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
          bhttp::status::service_unavailable, form.version);
      res->set(bhttp::field::retry_after, "10");
      return sendString(
          res, "Too many viewers; try again later\n", "text/plain; charset=utf-8",
          reply_form{.version = form.version, .keep_alive = false, .head_only = false});
    }
    becomeViewer(id, all);
  }

  void sendText(bhttp::status status, std::string text, const reply_form& form) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, form.version);
    sendString(res, std::move(text), "text/plain; charset=utf-8", form);
  }

  void sendString(const std::shared_ptr<bhttp::response<bhttp::string_body>>& res, std::string body,
                  std::string_view type, const reply_form& form) {
    res->set(bhttp::field::server, "camcast-recv");
    res->set(bhttp::field::content_type, bsv(type));
    res->body() = std::move(body);
    res->prepare_payload();
    res->keep_alive(form.keep_alive);
    send(res, form.head_only);
  }

  // The newest image of the camera with this id; empty: of the first camera.
  // X-Camcast-Sequence tells the grid page whether it is a new one.
  void sendSnapshot(const std::string& id, const reply_form& form) {
    const published_image image = server->hub.latest(id);
    if (!image.jpeg) {
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
          bhttp::status::service_unavailable, form.version);
      res->set(bhttp::field::retry_after, "1");
      res->set(bhttp::field::cache_control, "no-store");
      return sendString(res, "No image has been received yet\n", "text/plain; charset=utf-8", form);
    }
    snapshot = image.jpeg;
    using body = bhttp::span_body<const uint8_t>;
    auto res = std::make_shared<bhttp::response<body>>(bhttp::status::ok, form.version);
    res->set(bhttp::field::server, "camcast-recv");
    res->set(bhttp::field::content_type, "image/jpeg");
    res->set(bhttp::field::cache_control, "no-store");
    res->set("X-Camcast-Camera", bsv(image.camera));
    res->set("X-Camcast-Sequence", bsv(std::to_string(image.sequence)));
    res->body() = boost::beast::span<const uint8_t>(snapshot->data(), snapshot->size());
    res->prepare_payload();
    res->keep_alive(form.keep_alive);
    send(res, form.head_only);
  }

  template <class Response>
  void send(const std::shared_ptr<Response>& res, bool head) {
    using serializer = bhttp::response_serializer<typename Response::body_type>;
    auto sr = std::make_shared<serializer>(*res);
    response = std::make_shared<std::pair<std::shared_ptr<Response>, std::shared_ptr<serializer>>>(
        res, sr);
    // The whole response must go within the write timeout.
    stream.expires_after(server->options.write_timeout);
    auto on_sent = [self = shared_from_this(), keep = res->keep_alive()](error_code ec, size_t) {
      self->sent(ec, keep);
    };
    // A HEAD answer keeps the Content-Length of the GET but has no body.
    if (head) {
      bhttp::async_write_header(stream, *sr, std::move(on_sent));
    } else {
      bhttp::async_write(stream, *sr, std::move(on_sent));
    }
  }

  void sent(error_code ec, bool keep) {
    response.reset();
    snapshot.reset();
    if (ec || !keep) return finish();
    readRequest();
  }

  void becomeViewer(const std::string& id, bool all) {
    stream.expires_never();
    // Bytes that came in behind the request are of no use to a viewer.
    auto viewer = std::make_shared<mjpeg_viewer>(stream.release_socket(), server, id, all);
    viewer->start();
  }

  void finish() {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
  }
};

// Beyond the connection cap, a client is told so in one short write that
// never waits, and the connection goes at once.
void refuse(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n";
  error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kBusy), ignored);
  socket.close(ignored);
}

void acceptNext(const std::shared_ptr<http_server>& server) {
  server->acceptor.async_accept([server](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    const auto now = std::chrono::steady_clock::now();
    if (ec) {
      // Out of descriptors and the like: try again a little later instead of
      // spinning, and say so once in a while, not at every attempt.
      if (auto line = server->accept_errors.occurred("HTTP accept: " + ec.message(), now);
          line && server->console)
        consoleMessage(*server->console, *line);
      server->retry.expires_after(std::chrono::milliseconds(100));
      server->retry.async_wait([server](error_code) { acceptNext(server); });
      return;
    }
    if (auto line = server->accept_errors.flush(now); line && server->console)
      consoleMessage(*server->console, *line);
    if (server->connections >= server->options.max_connections) {
      refuse(socket);
      return acceptNext(server);
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true),
                      ignored);  // the part headers behind an image go out at once
    std::make_shared<http_session>(std::move(socket), server)->readRequest();
    acceptNext(server);
  });
}

}  // namespace

result<uint16_t> httpStart(asio::io_context& io, const http_options& options, image_hub& hub) {
  auto server = std::make_shared<http_server>(io, hub, options);
  if (!options.credentials_file.empty()) {
    result<std::string> credentials = readCredentialsFile(options.credentials_file);
    if (!credentials) return failure{credentials.error};
    server->credentials = std::move(credentials.value);
    const std::string warning = credentialsFileWarning(options.credentials_file);
    if (!warning.empty() && options.console) consoleMessage(*options.console, warning);
  }

  error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return failure{"bad HTTP address '" + options.address + "'"};
  const tcp::endpoint endpoint(address, options.port);
  const std::string where = (address.is_v6() ? "[" + options.address + "]" : options.address) +
                            ":" + std::to_string(options.port);

  auto& acceptor = server->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure{"cannot listen for HTTP on " + where + ": " + ec.message()};

  const uint16_t bound = acceptor.local_endpoint().port();
  if (options.budget) {
    std::weak_ptr<http_server> weak = server;
    options.budget->drop_viewer = [weak](uint64_t id) {
      auto srv = weak.lock();
      if (!srv) return;
      auto it = srv->by_budget_id.find(id);
      if (it == srv->by_budget_id.end()) return;
      if (auto viewer = it->second.lock()) viewer->close();
    };
  }
  acceptNext(server);
  return bound;
}

}  // namespace camcast::recv
