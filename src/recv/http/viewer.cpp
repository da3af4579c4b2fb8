#include "recv/http/viewer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>

namespace camcast::recv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// One viewer of an MJPEG stream: of one camera, or of every camera (the
// grid's /cameras.mjpg). At most one image is being written, and at most one
// per camera waits; a newer image of a camera replaces its waiting one (which
// keeps its turn), so a slow viewer skips images and holds no more than one
// per camera besides the one under way, which it shares with the hub. The
// cameras' waiting images go out in the order they came. All are counted in
// the memory budget; a write that makes no progress for the write timeout
// closes the viewer, and a stalled one may be dropped sooner for the budget.
struct mjpeg_viewer {
  mjpeg_viewer(tcp::socket s, std::shared_ptr<http_server> srv, std::string id, bool every)
      : socket(std::move(s)),
        server(std::move(srv)),
        camera(std::move(id)),
        all(every),
        count(*server, peerAddress(socket), true),
        deadline(socket.get_executor()) {}
  ~mjpeg_viewer();
  mjpeg_viewer(const mjpeg_viewer&) = delete;
  mjpeg_viewer& operator=(const mjpeg_viewer&) = delete;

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
};

std::string timestampText(std::chrono::system_clock::time_point when) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return stamp;
}

namespace {

using viewer_ptr = std::shared_ptr<mjpeg_viewer>;

// A part's header block: its image's type and size, its arrival (see
// timestampText), its camera and its sequence number, and the blank line
// that ends the block.
std::string mjpegPartHeader(size_t size, std::chrono::system_clock::time_point when,
                            const std::string& camera, uint64_t sequence) {
  return "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(size) +
         "\r\nX-Timestamp: " + timestampText(when) + "\r\nX-Camcast-Camera: " + camera +
         "\r\nX-Camcast-Sequence: " + std::to_string(sequence) + "\r\n\r\n";
}

void leaveBudget(mjpeg_viewer& v) {
  if (v.budget_id == 0) return;
  if (v.budget()) v.budget()->viewerRemove(v.budget_id);
  v.server->droppers.erase(v.budget_id);
  v.budget_id = 0;
}

// Lets go of both images at once: a viewer closed for the budget frees them
// now, not when its last handler has run.
void closeViewer(mjpeg_viewer& v) {
  if (v.closed) return;
  v.closed = true;
  if (v.subscription != 0) v.server->hub.unsubscribe(v.subscription);
  v.subscription = 0;
  v.waiting.clear();
  v.turns.clear();
  v.waiting_bytes = 0;
  v.sending.reset();
  leaveBudget(v);
  v.deadline.cancel();
  error_code ignored;
  v.socket.shutdown(tcp::socket::shutdown_both, ignored);
  v.socket.close(ignored);
}

void noteProgress(mjpeg_viewer& v) {
  v.progress = std::chrono::steady_clock::now();
  if (v.budget())
    v.budget()->viewerWriting(v.budget_id, v.sending.size() + v.waiting_bytes, v.progress);
}

void armDeadline(const viewer_ptr& v, std::chrono::steady_clock::duration after) {
  v->deadline.expires_after(after);
  v->deadline.async_wait([weak = std::weak_ptr<mjpeg_viewer>(v)](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed || !self->writing) return;
    const auto since = std::chrono::steady_clock::now() - self->progress;
    if (since >= self->server->options.write_timeout) return closeViewer(*self);
    armDeadline(self, self->server->options.write_timeout - since);
  });
}

void sendWaiting(const viewer_ptr& v);

void written(const viewer_ptr& v, error_code ec) {
  v->sending.reset();
  v->writing = false;
  v->deadline.cancel();
  if (ec || v->closed) return closeViewer(*v);
  if (v->budget()) v->budget()->viewerWritten(v->budget_id, v->waiting_bytes);
  sendWaiting(v);
}

// Writes parts, noting every step of progress: the write timeout counts from
// the last one.
template <class Buffers>
void writeParts(const viewer_ptr& v, const Buffers& parts) {
  v->writing = true;
  noteProgress(*v);
  armDeadline(v, v->server->options.write_timeout);
  asio::async_write(
      v->socket, parts,
      [v](const error_code& ec, size_t) -> size_t {
        if (ec) return 0;
        noteProgress(*v);
        return 65536;
      },
      [v](error_code ec, size_t) { written(v, ec); });
}

void sendWaiting(const viewer_ptr& v) {
  if (v->turns.empty()) {
    v->writing = false;
    return;
  }
  auto it = v->waiting.find(v->turns.front());
  v->turns.pop_front();
  mjpeg_viewer::part p = std::move(it->second);
  v->waiting.erase(it);
  v->waiting_bytes -= p.image.size();
  v->sending = std::move(p.image);
  v->part_header = mjpegPartHeader(v->sending.size(), p.when, p.camera, p.sequence);
  const std::array<asio::const_buffer, 3> parts{asio::buffer(v->part_header),
                                                asio::buffer(*v->sending.get()),
                                                asio::buffer(kMjpegAfterImage)};
  writeParts(v, parts);
}

void offer(const viewer_ptr& v, const published_image& image, bool send = true) {
  if (v->closed || !image.jpeg) return;
  const std::string key = v->all ? image.camera : std::string();
  auto [it, added] = v->waiting.try_emplace(key);
  if (added) v->turns.push_back(key);
  v->waiting_bytes -= it->second.image.size();
  it->second.image = pinned_image(v->budget(), image.jpeg);
  it->second.when = image.when;
  it->second.camera = image.camera;
  it->second.sequence = image.sequence;
  v->waiting_bytes += it->second.image.size();
  if (!send) return;
  if (!v->writing) {
    sendWaiting(v);
  } else if (v->budget()) {
    v->budget()->viewerWriting(v->budget_id, v->sending.size() + v->waiting_bytes, v->progress);
  }
  // Over the budget: the stalled viewers holding the most make way.
  if (v->budget()) v->budget()->makeRoom(0, std::chrono::steady_clock::now());
}

// The viewer sends nothing more; reading only notices that it went away.
void watch(const viewer_ptr& v) {
  v->socket.async_read_some(asio::buffer(v->discard), [v](error_code ec, size_t) {
    if (ec) return closeViewer(*v);
    watch(v);
  });
}

}  // namespace

mjpeg_viewer::~mjpeg_viewer() {
  if (subscription != 0) server->hub.unsubscribe(subscription);
  leaveBudget(*this);
}

void viewerStart(tcp::socket socket, const std::shared_ptr<http_server>& server, std::string camera,
                 bool all) {
  auto v = std::make_shared<mjpeg_viewer>(std::move(socket), server, std::move(camera), all);
  v->head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: " +
      std::string(kMjpegContentType) +
      "\r\n"
      "Cache-Control: no-cache, no-store, must-revalidate\r\n"
      "Pragma: no-cache\r\n"
      "Connection: close\r\n"
      "\r\n" +
      std::string(kMjpegBoundary);
  std::weak_ptr<mjpeg_viewer> weak = v;
  if (v->budget()) {
    v->budget_id = v->budget()->viewerAdd();
    server->droppers[v->budget_id] = [weak] {
      if (auto self = weak.lock()) closeViewer(*self);
    };
  }
  v->subscription = server->hub.subscribe([weak](const published_image& image) {
    auto self = weak.lock();
    if (self &&
        (self->all || (self->camera.empty() ? image.primary : image.camera == self->camera)))
      offer(self, image);
  });
  // The newest image (of every camera) goes out right behind the response
  // head, so that a client has a picture at once rather than at the camera's
  // next image.
  if (all) {
    for (const auto& c : server->hub.cameras.cameras) {
      if (c.jpeg) offer(v, server->hub.latest(c.id), false);
    }
  } else {
    offer(v, server->hub.latest(v->camera), false);
  }
  const std::array<asio::const_buffer, 1> parts{asio::buffer(v->head)};
  writeParts(v, parts);
  watch(v);
}

}  // namespace camcast::recv
