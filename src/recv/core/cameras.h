#pragma once

// Cameras: what the outputs show one by one. A camera is one sender address
// (a UDP source address, or the peer address of TCP connections), so it keeps
// its id and its URLs across camcast's restarts: camcast sends every datagram
// from a new port and opens a new connection each time it starts.
//
// When the receiver listens on several ports (UDP or TCP), a camera is a
// sender address together with the port it sent to, so that two camcast
// processes on one board, sending to two ports, are two cameras; with one
// port, the port plays no part. Its port is then 0.
//
// A camera's id is the name given for its address (--name ADDRESS=NAME, or
// --name ADDRESS:PORT=NAME for one port of several), else its address
// written for a URL, with "_PORT" behind it when it has a port: "127.0.0.2" for IPv4 (and
// IPv4-mapped IPv6), "ip6-" and the compressed IPv6 address with every ':' written as '-' for the
// rest ("::1" -> "ip6---1", "fe80::2" -> "ip6-fe80--2"). Names are letters, digits, '-' and '_', so
// no name looks like an IPv4 id, and names starting with "ip6-" are refused, so none looks like an
// IPv6 one.

#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recv/core/address.h"
#include "recv/core/memory_budget.h"
#include "recv/core/result.h"

namespace camcast::recv {

struct camera_name {
  ip_address address{};
  std::string name;
  uint16_t port = 0;  // 0: the address on any port that has no name of its own
};

struct camera_options {
  size_t max_cameras = 16;
  std::chrono::milliseconds timeout{60000};  // silent this long: offline
  std::vector<camera_name> names;            // in command-line order
};

struct camera {
  std::string id;
  ip_address address{};
  uint16_t port = 0;         // the port it sends to, when there are several; 0: any
  std::string address_text;  // "127.0.0.2", "::1"
  bool named = false;
  std::string transport;  // of the newest image: "udp", "tcp"; empty before it
  uint64_t order = 0;     // 1 for the first camera that sent, 2 ...; 0: never sent
  std::chrono::steady_clock::time_point last_seen{};

  // The newest image, counted in the registry's memory budget while held.
  pinned_image jpeg;
  uint64_t sequence = 0;
  std::chrono::system_clock::time_point when{};
  int width = 0;
  int height = 0;

  uint64_t images = 0;
  uint64_t dropped = 0;
  uint64_t fragments_lost = 0;
  uint64_t bytes = 0;  // of its complete images
  // Its dropped images by cause ("gap", "cut_off", ... as the reassembly
  // names them); a cause never seen is absent.
  std::map<std::string, uint64_t, std::less<>> drops;
  // A TCP connection opened while another one from the address was still open:
  // two camcast processes on one machine, whose images interleave.
  uint64_t connection_warnings = 0;

  // Images per second over windows of about a second.
  std::chrono::steady_clock::time_point window_start{};
  uint64_t window_images = 0;
  double fps = 0;
};

struct camera_registry {
  camera_options options;
  // Where the cameras' newest images are counted (with the viewers' and the
  // reassembly's bytes); null: nowhere. camerasInit keeps it.
  memory_budget* budget = nullptr;
  // Told about a camera as it is forgotten (its place taken by a new one),
  // so that its files can go; may be empty. camerasInit keeps it.
  std::function<void(const camera&)> forgotten;
  std::list<camera> cameras;  // named ones first, in command-line order, then by arrival
  uint64_t next_order = 1;
  uint64_t cameras_refused = 0;    // images of a new address while every place was taken
  uint64_t cameras_forgotten = 0;  // offline cameras dropped to make room
  // Open TCP connections per address, with the warnings counted before the
  // address became a camera. Bounded by the connections the listeners keep.
  struct tcp_peer {
    size_t open = 0;
    uint64_t warnings = 0;
  };
  std::map<std::pair<ip_address, uint16_t>, tcp_peer> tcp_peers;  // by address and port
};

// NAME: 1 to 64 letters, digits, '-' and '_', not starting with "ip6-".
bool cameraNameValid(std::string_view name);

// "127.0.0.2=door", "[::1]=desk", "127.0.0.2:5001=back", "[::1]:5001=back".
// Fails with a one-line message.
result<camera_name> parseCameraName(const std::string& text);

// Takes the options and makes the named cameras (offline until they send).
// Fails with a message when a name or an address is given twice or there are
// more names than places.
result<> camerasInit(camera_registry& reg, const camera_options& options);

// The camera of address and port (0 when the receiver listens on one port
// only), made when new: a camera named for that address and port, else one
// named for the address on any port, else an unnamed one of its own. A new camera takes a free
// place, or the place of the offline camera silent the longest (never a named one); while every
// place holds a camera that is online or named, it is refused (null, counted), so a flood of new
// addresses never pushes out a working camera.
camera* cameraFor(camera_registry& reg, const ip_address& address,
                  std::chrono::steady_clock::time_point now, uint16_t port = 0);

// The camera of address and port if there is one; nothing is made.
camera* cameraFind(camera_registry& reg, const ip_address& address, uint16_t port = 0);
camera* cameraById(camera_registry& reg, std::string_view id);

bool cameraOnline(const camera_registry& reg, const camera& c,
                  std::chrono::steady_clock::time_point now);

// What /stream.mjpg, /snapshot.jpg and -o without %c show: the first --name,
// else the first camera that sent and is still known. null when there is none.
camera* cameraPrimary(camera_registry& reg);

// A complete image of c.
void cameraImage(camera_registry& reg, camera& c, std::shared_ptr<const std::vector<uint8_t>> jpeg,
                 uint64_t sequence, std::chrono::system_clock::time_point when, int width,
                 int height, std::string_view transport, std::chrono::steady_clock::time_point now);

// A dropped image (and why, when said), and fragments lost, of an address;
// only a known camera counts them (a drop is also a sign of life).
void cameraDropped(camera_registry& reg, const ip_address& address,
                   std::chrono::steady_clock::time_point now, std::string_view cause = {},
                   uint16_t port = 0);
void cameraLost(camera_registry& reg, const ip_address& address, uint64_t fragments,
                uint16_t port = 0);

// TCP connections of an address (to a port) opening and closing.
void cameraConnectionOpened(camera_registry& reg, const ip_address& address, uint16_t port = 0);
void cameraConnectionClosed(camera_registry& reg, const ip_address& address, uint16_t port = 0);

// Rolls the fps window forward to now, so a silent camera shows 0 fps.
void cameraRoll(camera& c, std::chrono::steady_clock::time_point now);

// One camera as a JSON object:
// { "id": "door", "address": "10.0.0.2", "named": true, "transport": "udp",
//   "online": true, "width": 640, "height": 480, "fps": 29.97, "images": 370,
//   "dropped": 2, "fragments_lost": 3, "connection_warnings": 0,
//   "last_image_time": "2024-05-01T12:00:00.250Z", "idle_s": 0.02,
//   "page": "camera/door/", "stream": "camera/door/stream.mjpg",
//   "snapshot": "camera/door/snapshot.jpg", "stats": "camera/door/stats.json" }
// The URLs are relative to the root, so they work behind a proxy that mounts
// the view below a path. last_image_time and idle_s are null before the first
// image.
std::string cameraJson(camera_registry& reg, camera& c, std::chrono::steady_clock::time_point now);
// The same as a JSON value, for documents that hold it (write it with
// jsonText and kReceiverReals, recv/core/json.h).
boost::json::object cameraObject(camera_registry& reg, camera& c,
                                 std::chrono::steady_clock::time_point now);

// { "primary": "door", "max_cameras": 16, "cameras_refused": 0,
//   "cameras_forgotten": 0, "cameras": [ ... ] }   (primary null when none)
std::string camerasJson(camera_registry& reg, std::chrono::steady_clock::time_point now);

}  // namespace camcast::recv
