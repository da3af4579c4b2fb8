/*
 * Keeps the list of cameras and the counters behind the JSON views. Names and limits enter through
 * parseCameraName and camerasInit; after that cameraFor finds or makes a sender's camera and
 * cameraImage stores its newest image, while drops and lost fragments count only for a camera
 * already listed. A camera's order stays 0 until its first image or drop, and the online state and
 * fps window depend on it. The list never moves its elements, so a camera pointer holds until that
 * camera is erased or the registry is set up again.
 */
#include "recv/core/cameras.h"

#include <algorithm>

#include "recv/core/json.h"

namespace camcast::recv {

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t max_name = 64;

// Makes the camera at the end of the list.
camera& addCamera(camera_registry& reg, const ip_address& address, uint16_t port, std::string id,
                  bool named) {
  camera& c = reg.cameras.emplace_back();
  c.id = std::move(id);
  c.address = address;
  c.port = port;
  c.address_text = addressText(address);
  c.named = named;
  return c;
}

// The camera has shown a sign of life.
void seen(camera_registry& reg, camera& c, steady::time_point now) {
  if (c.order == 0) {
    // A named camera may exist long before it sends; opening the window here keeps that silence
    // out of its first fps figure.
    c.order = reg.next_order++;
    c.window_start = now;
  }
  c.last_seen = now;
}

}  // namespace

bool cameraNameValid(std::string_view name) {
  if (name.empty() || name.size() > max_name || name.substr(0, 4) == "ip6-") return false;
  // The explicit ranges accept ASCII only, whatever the locale, so cameraObject can put a name
  // into a URL unescaped.
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
  });
}

result<camera_name> parseCameraName(const std::string& text) {
  // A name cannot hold '=', so the last one has to be the separator.
  const auto eq = text.rfind('=');
  if (eq == std::string::npos)
    return failure{"bad --name '" + text +
                   "' (ADDRESS=NAME or ADDRESS:PORT=NAME, e.g. 10.0.0.2=door, 10.0.0.2:5001=back)"};
  std::string address = text.substr(0, eq);
  camera_name out;
  out.name = text.substr(eq + 1);
  // ADDRESS:PORT: an IPv4 address with one colon, or a bracketed IPv6 one.
  const auto colon = address.rfind(':');
  // The last colon starts a port only when ']' stands right before it: [::1]:5001 has one, [::1]
  // does not.
  const bool bracketed_port = address.size() > 1 && address.front() == '[' &&
                              colon != std::string::npos && colon > 0 && address[colon - 1] == ']';
  // First and last colon being the same means there is just one; a bare IPv6 address such as ::1
  // has at least two.
  const bool v4_port = colon != std::string::npos && address.find(':') == colon;
  if (bracketed_port || v4_port) {
    const std::string digits = address.substr(colon + 1);
    unsigned long port = 0;
    // With one to five digits std::stoul cannot throw; 65536 gets through here and is caught by
    // the range test.
    const bool numeric = !digits.empty() && digits.size() <= 5 &&
                         digits.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) port = std::stoul(digits);
    if (!numeric || port == 0 || port > 65535)
      return failure{"bad port '" + digits + "' in --name '" + text + "' (1 to 65535)"};
    out.port = static_cast<uint16_t>(port);
    address = address.substr(0, colon);
  }
  const std::optional<parsed_address> parsed = parseAddress(address);
  if (!parsed) return failure{"bad address '" + address + "' in --name '" + text + "'"};
  out.address = parsed->bytes;
  if (!cameraNameValid(out.name))
    return failure{"bad camera name '" + out.name + "' in --name '" + text +
                   "' (1 to 64 letters, digits, - and _, not starting with ip6-)"};
  return out;
}

result<> camerasInit(camera_registry& reg, const camera_options& options) {
  memory_budget* budget = reg.budget;
  // Moved out before the reset, which would wipe it; counters, TCP peers and cameras all start
  // over.
  auto forgotten = std::move(reg.forgotten);
  reg = camera_registry{};
  reg.budget = budget;
  reg.forgotten = std::move(forgotten);
  reg.options = options;
  if (options.names.size() > options.max_cameras)
    return failure{std::to_string(options.names.size()) + " cameras named, but --max-cameras is " +
                   std::to_string(options.max_cameras)};
  for (const auto& n : options.names) {
    for (const auto& c : reg.cameras) {
      if (c.address == n.address && c.port == n.port)
        return failure{"--name gives " + c.address_text +
                       (n.port ? " port " + std::to_string(n.port) : std::string()) +
                       " two names (" + c.id + ", " + n.name + ")"};
      if (c.id == n.name) return failure{"--name gives the name " + n.name + " to two addresses"};
    }
    addCamera(reg, n.address, n.port, n.name, true);
  }
  return done{};
}

camera* cameraFind(camera_registry& reg, const ip_address& address, uint16_t port) {
  for (auto& c : reg.cameras)
    if (c.address == address && c.port == port) return &c;
  // A name for the address alone covers its ports without one of their own.
  if (port != 0) {
    for (auto& c : reg.cameras)
      if (c.named && c.port == 0 && c.address == address) return &c;
  }
  return nullptr;
}

camera* cameraById(camera_registry& reg, std::string_view id) {
  for (auto& c : reg.cameras)
    if (c.id == id) return &c;
  return nullptr;
}

bool cameraOnline(const camera_registry& reg, const camera& c, steady::time_point now) {
  // The comparison is strict: a camera silent for exactly the timeout is already offline.
  return c.order != 0 && now - c.last_seen < reg.options.timeout;
}

camera* cameraFor(camera_registry& reg, const ip_address& address, steady::time_point now,
                  uint16_t port) {
  if (camera* c = cameraFind(reg, address, port)) return c;
  // A limit of 0 is treated as 1, so one camera always has a place.
  if (reg.cameras.size() >= std::max<size_t>(reg.options.max_cameras, 1)) {
    auto victim = reg.cameras.end();
    for (auto it = reg.cameras.begin(); it != reg.cameras.end(); ++it) {
      if (it->named || cameraOnline(reg, *it, now)) continue;
      if (victim == reg.cameras.end() || it->last_seen < victim->last_seen) victim = it;
    }
    if (victim == reg.cameras.end()) {
      ++reg.cameras_refused;
      return nullptr;
    }
    // Called before the erase, while the reference to the camera is still valid.
    if (reg.forgotten) reg.forgotten(*victim);
    reg.cameras.erase(victim);
    ++reg.cameras_forgotten;
  }
  camera& c = addCamera(reg, address, port, cameraIdOf(address, port), false);
  // Warnings gathered before this camera existed move over to it. They are zeroed but the entry
  // stays, since it still counts open connections; a camera forgotten and made again does not get
  // them twice.
  if (auto it = reg.tcp_peers.find({address, port}); it != reg.tcp_peers.end()) {
    c.connection_warnings = it->second.warnings;
    it->second.warnings = 0;
  }
  return &c;
}

camera* cameraPrimary(camera_registry& reg) {
  // camerasInit adds the named cameras first and cameraFor never evicts them, so the front is the
  // first name given.
  if (!reg.options.names.empty()) return &reg.cameras.front();
  camera* first = nullptr;
  for (auto& c : reg.cameras)
    if (c.order != 0 && (first == nullptr || c.order < first->order)) first = &c;
  return first;
}

void cameraRoll(camera& c, steady::time_point now) {
  if (c.order == 0) return;
  const double elapsed = std::chrono::duration<double>(now - c.window_start).count();
  if (elapsed < 1.0) return;
  // Divided by the real length of the window, not by one second: 45 images in 1.5 s give 30 fps.
  c.fps = static_cast<double>(c.window_images) / elapsed;
  c.window_images = 0;
  c.window_start = now;
}

void cameraImage(camera_registry& reg, camera& c, std::shared_ptr<const std::vector<uint8_t>> jpeg,
                 uint64_t sequence, std::chrono::system_clock::time_point when, int width,
                 int height, std::string_view transport, steady::time_point now) {
  // The order matters: seen opens the window on the first image, cameraRoll closes a finished one,
  // and only then is this image counted, so it falls into the current window.
  seen(reg, c, now);
  cameraRoll(c, now);
  c.jpeg = pinned_image(reg.budget, std::move(jpeg));
  c.sequence = sequence;
  c.when = when;
  c.width = width;
  c.height = height;
  c.transport = std::string(transport);
  // The jpeg parameter was moved from above, so the size has to come from c.jpeg.
  c.bytes += c.jpeg.size();
  ++c.images;
  ++c.window_images;
}

void cameraDropped(camera_registry& reg, const ip_address& address, steady::time_point now,
                   std::string_view cause, uint16_t port) {
  camera* c = cameraFind(reg, address, port);
  if (!c) return;
  seen(reg, *c, now);
  ++c->dropped;
  // A drop without a cause raises only the total, so the causes may add up to less than dropped.
  if (!cause.empty()) {
    // The map's transparent comparison takes the string_view as it is; a string is built only for
    // the first drop of a cause.
    auto it = c->drops.find(cause);
    if (it == c->drops.end()) it = c->drops.emplace(std::string(cause), 0).first;
    ++it->second;
  }
}

void cameraLost(camera_registry& reg, const ip_address& address, uint64_t fragments,
                uint16_t port) {
  // Does not call seen: lost fragments alone neither keep a camera online nor give it an order.
  if (camera* c = cameraFind(reg, address, port)) c->fragments_lost += fragments;
}

void cameraConnectionOpened(camera_registry& reg, const ip_address& address, uint16_t port) {
  auto& peer = reg.tcp_peers[{address, port}];
  // Only an overlapping connection warns: three opened in a row with none closed give 2 warnings.
  // Without a camera they wait in the peer entry for cameraFor.
  if (peer.open > 0) {
    if (camera* c = cameraFind(reg, address, port))
      ++c->connection_warnings;
    else
      ++peer.warnings;
  }
  ++peer.open;
}

void cameraConnectionClosed(camera_registry& reg, const ip_address& address, uint16_t port) {
  auto it = reg.tcp_peers.find({address, port});
  // A close with no entry is ignored. Entries exist only while open is at least 1, so the
  // decrement below cannot wrap.
  if (it == reg.tcp_peers.end()) return;
  if (--it->second.open == 0) reg.tcp_peers.erase(it);
}

boost::json::object cameraObject(camera_registry& reg, camera& c, steady::time_point now) {
  cameraRoll(c, now);
  const bool online = cameraOnline(reg, c, now);
  boost::json::object o;
  o["id"] = c.id;
  o["address"] = c.address_text;
  if (c.port != 0) o["port"] = c.port;
  o["named"] = c.named;
  o["transport"] =
      c.transport.empty() ? boost::json::value(nullptr) : boost::json::value(c.transport);
  o["online"] = online;
  o["width"] = c.width;
  o["height"] = c.height;
  o["fps"] = online ? c.fps : 0.0;
  o["images"] = c.images;
  o["dropped"] = c.dropped;
  o["fragments_lost"] = c.fragments_lost;
  o["connection_warnings"] = c.connection_warnings;
  // A camera known only by drops has no image time but does have an idle time, as idle_s depends
  // on order instead.
  o["last_image_time"] =
      c.images == 0 ? boost::json::value(nullptr) : boost::json::value(isoTime(c.when));
  o["idle_s"] = c.order == 0
                    ? boost::json::value(nullptr)
                    : boost::json::value(std::chrono::duration<double>(now - c.last_seen).count());
  const std::string base = "camera/" + c.id + "/";
  o["page"] = base;
  o["stream"] = base + "stream.mjpg";
  o["snapshot"] = base + "snapshot.jpg";
  o["stats"] = base + "stats.json";
  return o;
}

std::string cameraJson(camera_registry& reg, camera& c, steady::time_point now) {
  return jsonText(cameraObject(reg, c, now), kReceiverReals);
}

std::string camerasJson(camera_registry& reg, steady::time_point now) {
  boost::json::object o;
  camera* p = cameraPrimary(reg);
  o["primary"] = p ? boost::json::value(p->id) : boost::json::value(nullptr);
  o["max_cameras"] = reg.options.max_cameras;
  o["cameras_refused"] = reg.cameras_refused;
  o["cameras_forgotten"] = reg.cameras_forgotten;
  boost::json::array list;
  // The same now serves each camera, so the online flags and idle times describe one moment.
  for (auto& c : reg.cameras) list.push_back(cameraObject(reg, c, now));
  o["cameras"] = std::move(list);
  return jsonText(o, kReceiverReals);
}

}  // namespace camcast::recv
