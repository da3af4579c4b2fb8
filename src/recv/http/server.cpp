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
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "recv/core/prometheus_text.h"
#include "recv/http/http.h"
#include "recv/http/http_auth.h"
#include "recv/http/routes.h"
#include "recv/http/server.h"
#include "recv/http/viewer.h"

namespace camcast::recv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr size_t kRequestLimit = 8192;  // request line and headers; no body is accepted

// How a response goes out, taken from its request.
struct reply_form {
  unsigned version = 11;  // HTTP/1.1
  bool keep_alive = false;
  bool head_only = false;  // a HEAD request: the header block alone
};

// One connection until it asks for a stream (then it becomes a viewer) or
// closes; requests on it are answered one after the other: read, route(),
// write.
struct http_session {
  http_session(tcp::socket s, std::shared_ptr<http_server> srv)
      : stream(std::move(s)),
        server(std::move(srv)),
        count(*server, peerAddress(stream.socket())) {}
  ~http_session() { leaveBudget(); }
  http_session(const http_session&) = delete;
  http_session& operator=(const http_session&) = delete;

  beast::tcp_stream stream;
  std::shared_ptr<http_server> server;
  connection_count count;
  beast::flat_buffer buffer{kRequestLimit};
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser;
  // The response being written, kept alive until the write is done.
  std::shared_ptr<void> response;
  // A snapshot being sent: counted in the memory budget, as a viewer's
  // image is, and its writer listed with the viewers, so that a stalled one
  // holding the most is dropped first.
  pinned_image snapshot;
  std::string snapshot_head;
  uint64_t budget_id = 0;

  memory_budget* budget() const { return server->options.budget; }

  void leaveBudget() {
    if (budget_id == 0) return;
    if (budget()) budget()->viewerRemove(budget_id);
    server->droppers.erase(budget_id);
    budget_id = 0;
  }
};

using session_ptr = std::shared_ptr<http_session>;

void readRequest(const session_ptr& s);

void finish(http_session& s) {
  error_code ignored;
  s.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  s.stream.close();
}

void sent(const session_ptr& s, error_code ec, bool keep) {
  s->response.reset();
  s->snapshot.reset();
  s->snapshot_head.clear();
  s->leaveBudget();
  if (ec || !keep) return finish(*s);
  readRequest(s);
}

template <class Response>
void send(const session_ptr& s, const std::shared_ptr<Response>& res, bool head) {
  using serializer = bhttp::response_serializer<typename Response::body_type>;
  auto sr = std::make_shared<serializer>(*res);
  s->response =
      std::make_shared<std::pair<std::shared_ptr<Response>, std::shared_ptr<serializer>>>(res, sr);
  // The whole response must go within the write timeout.
  s->stream.expires_after(s->server->options.write_timeout);
  auto on_sent = [s, keep = res->keep_alive()](error_code ec, size_t) { sent(s, ec, keep); };
  // A HEAD answer keeps the Content-Length of the GET but has no body.
  if (head) {
    bhttp::async_write_header(s->stream, *sr, std::move(on_sent));
  } else {
    bhttp::async_write(s->stream, *sr, std::move(on_sent));
  }
}

using string_response = bhttp::response<bhttp::string_body>;

void sendString(const session_ptr& s, const std::shared_ptr<string_response>& res, std::string body,
                std::string_view type, const reply_form& form) {
  res->set(bhttp::field::server, "camcast-recv");
  res->set(bhttp::field::content_type, bsv(type));
  res->body() = std::move(body);
  res->prepare_payload();
  res->keep_alive(form.keep_alive);
  send(s, res, form.head_only);
}

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Each kind of reply, written.
struct reply_writer {
  const session_ptr& s;
  const reply_form& form;

  void operator()(text_reply& r) const {
    auto res = std::make_shared<string_response>(r.status, form.version);
    for (const auto& [name, value] : r.headers) res->set(name, value);
    reply_form f = form;
    if (r.close) f.keep_alive = false;
    sendString(s, res, std::move(r.body), kPlainText, f);
  }

  void operator()(json_reply& r) const {
    auto res = std::make_shared<string_response>(bhttp::status::ok, form.version);
    res->set(bhttp::field::cache_control, "no-store");
    sendString(s, res, std::move(r.body), "application/json", form);
  }

  void operator()(metrics_reply& r) const {
    auto res = std::make_shared<string_response>(bhttp::status::ok, form.version);
    res->set(bhttp::field::cache_control, "no-store");
    sendString(s, res, std::move(r.body), kPrometheusContentType, form);
  }

  void operator()(page_reply& r) const {
    auto res = std::make_shared<string_response>(bhttp::status::ok, form.version);
    res->set(bhttp::field::cache_control, "no-cache");
    sendString(s, res, std::string(r.html), "text/html; charset=utf-8", form);
  }

  void operator()(redirect_reply& r) const {
    auto res = std::make_shared<string_response>(bhttp::status::moved_permanently, form.version);
    res->set(bhttp::field::location, bsv(r.location));
    sendString(s, res, "See " + r.location + "\n", kPlainText, form);
  }

  // The header block from beast, the image written behind it by hand, so
  // that each step of the write shows as progress to the budget.
  void operator()(snapshot_reply& r) const {
    bhttp::response<bhttp::empty_body> res(bhttp::status::ok, form.version);
    res.set(bhttp::field::server, "camcast-recv");
    res.set(bhttp::field::content_type, "image/jpeg");
    res.set(bhttp::field::cache_control, "no-store");
    res.set("X-Camcast-Camera", bsv(r.image.camera));
    res.set("X-Camcast-Sequence", bsv(std::to_string(r.image.sequence)));
    res.set("X-Timestamp", bsv(timestampText(r.image.when)));
    res.content_length(r.image.jpeg->size());
    res.keep_alive(form.keep_alive);
    std::ostringstream head;
    head << res.base();
    s->snapshot_head = head.str();
    s->snapshot = pinned_image(s->budget(), r.image.jpeg);
    const auto now = std::chrono::steady_clock::now();
    if (memory_budget* b = s->budget()) {
      s->budget_id = b->viewerAdd();
      s->server->droppers[s->budget_id] = [weak = std::weak_ptr<http_session>(s)] {
        if (auto self = weak.lock()) dropSnapshot(*self);
      };
      b->viewerWriting(s->budget_id, s->snapshot.size(), now);
      // Over the budget: the stalled clients holding the most make way.
      b->makeRoom(0, now);
    }
    // The whole response must go within the write timeout.
    s->stream.expires_after(s->server->options.write_timeout);
    auto on_sent = [s = s, keep = form.keep_alive](error_code ec, size_t) { sent(s, ec, keep); };
    auto step = [s = s](const error_code& ec, size_t) -> size_t {
      if (ec) return 0;
      if (s->budget() && s->budget_id != 0)
        s->budget()->viewerWriting(s->budget_id, s->snapshot.size(),
                                   std::chrono::steady_clock::now());
      return 65536;
    };
    if (form.head_only) {
      asio::async_write(s->stream, asio::buffer(s->snapshot_head), step, std::move(on_sent));
    } else {
      const std::array<asio::const_buffer, 2> parts{asio::buffer(s->snapshot_head),
                                                    asio::buffer(*s->snapshot.get())};
      asio::async_write(s->stream, parts, step, std::move(on_sent));
    }
  }

  // Closed for the budget: the image goes now, the pending write ends.
  static void dropSnapshot(http_session& session) {
    session.snapshot.reset();
    session.leaveBudget();
    error_code ignored;
    session.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    session.stream.socket().close(ignored);
  }

  void operator()(stream_reply& r) const {
    if (form.head_only) {
      auto res =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::ok, form.version);
      res->set(bhttp::field::content_type, bsv(kMjpegContentType));
      res->set(bhttp::field::cache_control, "no-cache, no-store, must-revalidate");
      res->keep_alive(false);
      return send(s, res, true);
    }
    s->stream.expires_never();
    // Bytes that came in behind the request are of no use to a viewer.
    viewerStart(s->stream.release_socket(), s->server, std::move(r.camera), r.all);
  }
};

void onRequest(const session_ptr& s, error_code ec) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
      ec == beast::error::timeout) {
    return finish(*s);
  }
  if (ec) {
    // Unparsable, too large or with a body: answer once, then hang up.
    reply r = text_reply{.status = bhttp::status::bad_request,
                         .body = "Bad request\n",
                         .headers = {},
                         .close = true};
    return std::visit(
        reply_writer{s, reply_form{.version = 11, .keep_alive = false, .head_only = false}}, r);
  }
  const http_request& message = s->parser->get();
  const request req = requestOf(message);
  const reply_form form{
      .version = message.version(), .keep_alive = message.keep_alive(), .head_only = req.head};
  reply r = route(req, *s->server);
  std::visit(reply_writer{s, form}, r);
}

void readRequest(const session_ptr& s) {
  s->parser.emplace();
  s->parser->header_limit(kRequestLimit);
  s->parser->body_limit(0);
  // The whole request within the header timeout, however slowly it comes.
  s->stream.expires_after(s->server->options.header_timeout);
  bhttp::async_read(s->stream, s->buffer, *s->parser,
                    [s](error_code ec, size_t) { onRequest(s, ec); });
}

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
          line && server->options.console)
        consoleMessage(*server->options.console, *line);
      server->retry.expires_after(std::chrono::milliseconds(100));
      server->retry.async_wait([server](error_code) { acceptNext(server); });
      return;
    }
    if (auto line = server->accept_errors.flush(now); line && server->options.console)
      consoleMessage(*server->options.console, *line);
    if (server->connections >= server->options.max_connections) {
      refuse(socket);
      return acceptNext(server);
    }
    // One client address takes no more than its share.
    if (auto it = server->per_address.find(peerAddress(socket));
        it != server->per_address.end() && it->second >= server->options.max_per_address) {
      refuse(socket);
      return acceptNext(server);
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true),
                      ignored);  // the part headers behind an image go out at once
    readRequest(std::make_shared<http_session>(std::move(socket), server));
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
  // Every server started on one budget is asked to drop its own viewers.
  if (options.budget) {
    options.budget->addViewerDropper([weak = std::weak_ptr<http_server>(server)](uint64_t id) {
      auto srv = weak.lock();
      if (!srv) return;
      auto it = srv->droppers.find(id);
      if (it == srv->droppers.end()) return;
      // A copy: dropping takes the entry out of the map.
      const std::function<void()> drop = it->second;
      drop();
    });
  }
  acceptNext(server);
  return bound;
}

}  // namespace camcast::recv
