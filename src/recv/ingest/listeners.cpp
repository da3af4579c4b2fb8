#include "recv/ingest/listeners.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "net/wire.h"
#include "recv/core/address.h"
#include "recv/core/console.h"
#include "recv/ingest/tcp_record.h"

namespace camcast::recv {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

struct udp_listener {
  explicit udp_listener(asio::io_context& io) : socket(io) {}
  udp::socket socket;
  uint32_t kernel_drops = 0;  // the socket's drop count, as SO_RXQ_OVFL last told it
  uint16_t camera_port = 0;   // its port, when there are several; else 0
  // One byte more than the largest datagram, so a longer one shows as too long.
  std::array<uint8_t, kMaxDatagram + 1> buffer{};
};

struct tcp_listener {
  explicit tcp_listener(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  uint16_t camera_port = 0;  // its port, when there are several; else 0
};

struct tcp_connection {
  explicit tcp_connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  sender_key key;
  std::string name;
  tcp_record_parser parser;
  std::chrono::steady_clock::time_point last_record{};  // or when it was accepted
  std::array<uint8_t, 64 * 1024> buffer{};
};

namespace {

// "127.0.0.1", "::1" (an IPv4-mapped address shows as IPv4), and the key bytes.
struct peer_address {
  std::string text;
  ip_address bytes{};
  bool v6 = false;
};

peer_address peerOf(const asio::ip::address& a) {
  peer_address p;
  p.bytes = addressOf(a);
  p.v6 = !isV4Mapped(p.bytes);
  // A link-local peer's text keeps the zone it came from ("fe80::2%eth0").
  p.text = p.v6 && a.is_v6() && a.to_v6().scope_id() != 0 ? a.to_string() : addressText(p.bytes);
  return p;
}

std::string endpointText(const asio::ip::address& a, uint16_t port) {
  const peer_address p = peerOf(a);
  return (p.v6 ? "[" + p.text + "]" : p.text) + ":" + std::to_string(port);
}

asio::ip::address addressOf(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &a.sin6_addr, bytes.size());
    return asio::ip::address_v6(bytes, a.sin6_scope_id);
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(from);
  return asio::ip::address_v4(ntohl(a.sin_addr.s_addr));
}

void udpHandle(reassembly_state& r, udp_listener& l, const asio::ip::address& from, size_t n) {
  const peer_address p = peerOf(from);
  sender_key key;
  key.kind = transport::udp;
  key.address = p.bytes;
  key.port = l.camera_port;
  datagramReceive(r, key,
                  "udp " + p.text + (l.camera_port ? " to " + std::to_string(l.camera_port) : ""),
                  l.buffer.data(), n, std::chrono::steady_clock::now());
}

// Takes what is queued, up to 64 datagrams at a time, with recvmsg for the
// kernel's drop count that comes along (SO_RXQ_OVFL: the socket's total, on
// every datagram once there was a drop).
void udpDrain(reassembly_state& r, udp_listener& l) {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage from{};
    iovec iov{l.buffer.data(), l.buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(l.socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;  // an ICMP report on the socket, say: it concerns one datagram only
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
      uint32_t drops = 0;
      std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
      r.datagrams_dropped_by_kernel += static_cast<uint32_t>(drops - l.kernel_drops);
      l.kernel_drops = drops;
    }
    udpHandle(r, l, addressOf(from), static_cast<size_t>(n));
  }
}

void udpReceive(reassembly_state& r, const std::shared_ptr<udp_listener>& l) {
  l->socket.async_wait(udp::socket::wait_read, [&r, l](error_code ec) {
    if (ec == asio::error::operation_aborted || !l->socket.is_open()) return;
    if (!ec) udpDrain(r, *l);
    udpReceive(r, l);
  });
}

// Every connection ends here, which also tells its camera.
void connectionClose(reassembly_state& r, listeners_state& ls, uint64_t number) {
  auto it = ls.connections.find(number);
  if (it == ls.connections.end()) return;
  if (r.hub) cameraConnectionClosed(r.hub->cameras, it->second->key.address, it->second->key.port);
  error_code ignored;
  it->second->socket.close(ignored);
  ls.connections.erase(it);
}

// A sender forgotten by the reassembly has its connection closed here (the
// pending read then ends with operation_aborted).
void connectionRead(reassembly_state& r, listeners_state& ls,
                    const std::shared_ptr<tcp_connection>& c) {
  c->socket.async_read_some(asio::buffer(c->buffer), [&r, &ls, c](error_code ec, size_t n) {
    if (ec == asio::error::operation_aborted || !c->socket.is_open()) return;
    if (ec) {
      const bool clean = tcpRecordIdle(c->parser);
      consoleNote(*ls.console,
                  c->name + ": connection closed" +
                      (ec == asio::error::eof ? std::string() : " (" + ec.message() + ")") +
                      (clean ? "" : " in the middle of a record"));
      senderDisconnected(r, c->key, clean ? connection_end::clean : connection_end::cut_off);
      connectionClose(r, ls, c->key.connection);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const result<> fed = tcpRecordFeed(c->parser, c->buffer.data(), n,
                                       [&](uint32_t index, const uint8_t* payload, size_t length) {
                                         c->last_record = now;
                                         recordReceive(r, c->key, index, payload, length, now);
                                       });
    recordProgress(r, c->key, !tcpRecordIdle(c->parser), now);
    if (!fed) {
      consoleNote(*ls.console, c->name + ": " + fed.error + "; connection closed");
      senderDisconnected(r, c->key, connection_end::bad_record);
      connectionClose(r, ls, c->key.connection);
      return;
    }
    connectionRead(r, ls, c);
  });
}

void tcpAccept(reassembly_state& r, listeners_state& ls, const std::shared_ptr<tcp_listener>& l) {
  l->acceptor.async_accept([&r, &ls, l](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) return;
    if (!ec) {
      error_code peer_error;
      const tcp::endpoint peer = socket.remote_endpoint(peer_error);
      if (!peer_error) {
        const peer_address p = peerOf(peer.address());
        if (r.filter.active() && !r.filter.allows(p.bytes)) {
          // A stranger: closed before anything is kept for it, and counted.
          ++r.connections_not_allowed;
          error_code ignored;
          socket.close(ignored);
          tcpAccept(r, ls, l);
          return;
        }
        auto c = std::make_shared<tcp_connection>(std::move(socket));
        c->key.kind = transport::tcp;
        c->key.address = p.bytes;
        c->key.connection = ls.next_connection++;
        c->key.port = l->camera_port;
        c->name = "tcp " + endpointText(peer.address(), peer.port()) +
                  (l->camera_port ? " to " + std::to_string(l->camera_port) : "");
        c->last_record = std::chrono::steady_clock::now();
        if (!senderFind(r, c->key, c->name, c->last_record)) {
          // No place for it (the reassembly said why): it goes at once.
          error_code ignored;
          c->socket.close(ignored);
          tcpAccept(r, ls, l);
          return;
        }
        ls.connections[c->key.connection] = c;
        if (r.hub) cameraConnectionOpened(r.hub->cameras, c->key.address, c->key.port);
        consoleNote(*ls.console, c->name + ": connected");
        connectionRead(r, ls, c);
      }
    } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      // Out of descriptors: wait a little instead of spinning on the listener,
      // and say so once in a while, not at every attempt.
      if (auto line = ls.accept_errors.occurred("TCP accept: " + ec.message(),
                                                std::chrono::steady_clock::now()))
        consoleMessage(*ls.console, *line);
      auto timer = std::make_shared<asio::steady_timer>(l->acceptor.get_executor());
      timer->expires_after(std::chrono::milliseconds(100));
      timer->async_wait([&r, &ls, l, timer](error_code) { tcpAccept(r, ls, l); });
      return;
    }
    tcpAccept(r, ls, l);
  });
}

struct bind_target {
  transport kind;
  asio::ip::address address;
  bool dual_stack;      // "::" that takes IPv4 too
  bool shared = false;  // UDP with groups to join: SO_REUSEADDR
};

using rxq_overflow = asio::detail::socket_option::boolean<SOL_SOCKET, SO_RXQ_OVFL>;

// Asks for kUdpReceiveBuffer, past net.core.rmem_max where the process may
// (SO_RCVBUFFORCE); returns what the kernel granted (it reports twice the
// size, its bookkeeping included).
int receiveBuffer(udp::socket& s) {
  auto granted = [&s] {
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &value, &length);
    return value / 2;
  };
  int wanted = kUdpReceiveBuffer;
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  if (granted() < wanted)
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted);
  return granted();
}

std::string sizeText(int bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

// Opens and binds one socket of a group; port 0 lets the system pick.
bool bindOne(asio::io_context& io, const bind_target& t, uint16_t& port, listeners_state& ls,
             error_code& ec) {
  if (t.kind == transport::udp) {
    auto l = std::make_shared<udp_listener>(io);
    const udp::endpoint ep(t.address, port);
    l->socket.open(ep.protocol(), ec);
    if (!ec && t.address.is_v6()) l->socket.set_option(asio::ip::v6_only(!t.dual_stack), ec);
    // A port that receives a group may be shared with other receivers on the
    // machine, each of which gets every datagram of the group.
    if (!ec && t.shared) l->socket.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) l->socket.bind(ep, ec);
    if (ec) return false;
    l->socket.non_blocking(true, ec);
    ls.receive_buffer = receiveBuffer(l->socket);
    error_code ignored;
    l->socket.set_option(rxq_overflow(true), ignored);
    port = l->socket.local_endpoint().port();
    ls.udp.push_back(l);
  } else {
    auto l = std::make_shared<tcp_listener>(io);
    const tcp::endpoint ep(t.address, port);
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && t.address.is_v6()) l->acceptor.set_option(asio::ip::v6_only(!t.dual_stack), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    port = l->acceptor.local_endpoint().port();
    ls.tcp.push_back(l);
  }
  return true;
}

// Binds a group of sockets that share one port; with port 0, the port the
// first one got may be taken on another address, so the group tries again.
result<uint16_t> bindGroup(asio::io_context& io, const std::vector<bind_target>& targets,
                           uint16_t wanted, listeners_state& ls) {
  const int attempts = wanted == 0 ? 20 : 1;
  for (int attempt = 0;; ++attempt) {
    const size_t udp_before = ls.udp.size(), tcp_before = ls.tcp.size();
    uint16_t port = wanted;
    error_code ec;
    const bind_target* failed = nullptr;
    for (const auto& t : targets) {
      if (!bindOne(io, t, port, ls, ec)) {
        failed = &t;
        break;
      }
    }
    if (!failed) return port;
    ls.udp.resize(udp_before);
    ls.tcp.resize(tcp_before);
    if (wanted == 0 && ec == asio::error::address_in_use && attempt + 1 < attempts) continue;
    return failure{std::string("cannot listen on ") +
                   (failed->kind == transport::udp ? "udp " : "tcp ") +
                   endpointText(failed->address, port) + ": " + ec.message()};
  }
}

// Joins j on one of the UDP sockets of the port that can take it (bound to
// every address of its family), or on a socket of its own bound to the
// group; notes which in ls.started.
result<> joinGroup(asio::io_context& io, const multicast_join& j, listeners_state& ls) {
  const asio::ip::address group = asio::ip::make_address(j.group);
  unsigned index = 0;
  if (!j.interface.empty()) {
    index = if_nametoindex(j.interface.c_str());
    if (index == 0)
      return failure{"--join " + j.group + "@" + j.interface + ": no interface '" + j.interface +
                     "'"};
  }
  std::shared_ptr<udp_listener> on;
  for (const auto& l : ls.udp) {
    const asio::ip::address a = l->socket.local_endpoint().address();
    if (!a.is_unspecified()) continue;
    if (group.is_v4() && a.is_v4()) on = l;
    if (a.is_v6()) {
      asio::ip::v6_only only;
      error_code ignored;
      l->socket.get_option(only, ignored);
      if (group.is_v6() || !only.value()) on = l;
    }
    if (on) break;
  }
  if (!on) {
    // Bound to other addresses only: a socket for the group itself.
    std::vector<bind_target> one{{transport::udp, group, false, true}};
    uint16_t port = ls.udp_port;
    error_code ec;
    if (!bindOne(io, one.front(), port, ls, ec))
      return failure{"cannot listen on udp " + endpointText(group, ls.udp_port) + ": " +
                     ec.message()};
    on = ls.udp.back();
    ls.where.push_back("udp " + endpointText(group, ls.udp_port));
  }
  const int fd = on->socket.native_handle();
  int rc;
  if (group.is_v4()) {
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(group.to_v4().to_uint());
    m.imr_ifindex = static_cast<int>(index);
    rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  } else {
    ipv6_mreq m{};
    const auto bytes = group.to_v6().to_bytes();
    std::memcpy(&m.ipv6mr_multiaddr, bytes.data(), bytes.size());
    m.ipv6mr_interface = index;
    rc = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
  }
  if (rc != 0) {
    const int err = errno;
    return failure{
        "cannot join " + j.group + (j.interface.empty() ? "" : " on " + j.interface) + ": " +
        std::strerror(err) +
        (j.interface.empty() && err == ENODEV
             ? " (no route to the group: name the interface, --join " + j.group + "@IFACE)"
             : "")};
  }
  // Only the groups joined on this socket, not every group that another
  // program on the machine joined on the same port.
  const int off = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  if (on->socket.local_endpoint().address().is_v6())
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off);
  ls.started.push_back("joined " + j.group + (j.interface.empty() ? "" : " on " + j.interface) +
                       " (udp port " + std::to_string(ls.udp_port) + ")");
  return done{};
}

}  // namespace

result<multicast_join> parseJoin(const std::string& text) {
  multicast_join j;
  const auto at = text.find('@');
  std::string group = text.substr(0, at);
  if (at != std::string::npos) {
    j.interface = text.substr(at + 1);
    if (j.interface.empty() || j.interface.size() >= IF_NAMESIZE)
      return failure{"--join '" + text + "': bad interface name"};
  }
  if (group.size() >= 2 && group.front() == '[' && group.back() == ']')
    group = group.substr(1, group.size() - 2);
  error_code ec;
  const auto a = asio::ip::make_address(group, ec);
  if (ec || !a.is_multicast())
    return failure{"--join '" + text +
                   "': no multicast group (GROUP[@INTERFACE], e.g. 239.255.0.1 or ff05::1@eth0)"};
  j.group = a.to_string();
  return j;
}

result<> listenersStart(asio::io_context& io, const listen_options& o, reassembly_state& r,
                        listeners_state& ls, console_state& console) {
  ls.console = &console;
  std::vector<asio::ip::address> addresses;
  bool any_v4 = false;
  for (const auto& text : o.addresses) {
    const std::optional<parsed_address> parsed = parseAddress(text);
    if (!parsed) return failure{"bad address '" + text + "'"};
    const auto a = asio::ip::make_address(parsed->text);
    if (a.is_v4() && a.to_v4().is_unspecified()) any_v4 = true;
    addresses.push_back(a);
  }
  const bool defaults = addresses.empty();
  if (defaults) addresses.push_back(asio::ip::make_address("::"));

  auto targets = [&](transport kind) {
    std::vector<bind_target> v;
    for (const auto& a : addresses)
      v.push_back({kind, a, a.is_v6() && a.to_v6().is_unspecified() && !any_v4,
                   kind == transport::udp && !o.joins.empty()});
    return v;
  };
  auto start = [&](const std::vector<bind_target>& group, uint16_t port) {
    result<uint16_t> bound = bindGroup(io, group, port, ls);
    if (bound || !defaults) return bound;
    // No IPv6 on this machine: every IPv4 address instead.
    error_code probe;
    udp::socket s(io);
    s.open(udp::v6(), probe);
    if (probe != asio::error::address_family_not_supported) return bound;
    std::vector<bind_target> v4 = group;
    for (auto& t : v4) t = {t.kind, asio::ip::make_address("0.0.0.0"), false, t.shared};
    return bindGroup(io, v4, port, ls);
  };

  // A port in both lists is one group of sockets (TCP first), so that port 0
  // gives UDP and TCP the same one; then the TCP ports alone, then UDP's.
  const std::vector<uint16_t> none;
  const std::vector<uint16_t>& udp_ports = o.udp ? o.udp_ports : none;
  const std::vector<uint16_t>& tcp_ports = o.tcp ? o.tcp_ports : none;
  auto in = [](const std::vector<uint16_t>& list, uint16_t port) {
    return std::find(list.begin(), list.end(), port) != list.end();
  };
  for (uint16_t port : udp_ports) {
    if (!in(tcp_ports, port)) continue;
    std::vector<bind_target> group = targets(transport::tcp);
    for (const auto& t : targets(transport::udp)) group.push_back(t);
    const result<uint16_t> bound = start(group, port);
    if (!bound) return failure{bound.error};
    ls.udp_ports.push_back(bound.value);
    ls.tcp_ports.push_back(bound.value);
  }
  for (uint16_t port : tcp_ports) {
    if (in(udp_ports, port)) continue;
    const result<uint16_t> bound = start(targets(transport::tcp), port);
    if (!bound) return failure{bound.error};
    ls.tcp_ports.push_back(bound.value);
  }
  for (uint16_t port : udp_ports) {
    if (in(tcp_ports, port)) continue;
    const result<uint16_t> bound = start(targets(transport::udp), port);
    if (!bound) return failure{bound.error};
    ls.udp_ports.push_back(bound.value);
  }
  if (!ls.udp_ports.empty()) ls.udp_port = ls.udp_ports.front();
  if (!ls.tcp_ports.empty()) ls.tcp_port = ls.tcp_ports.front();
  ls.several_ports = ls.udp_ports.size() > 1 || ls.tcp_ports.size() > 1;

  if (!o.joins.empty() && !o.udp) return failure{"--join needs UDP (it is off: --no-udp)"};
  for (const auto& l : ls.tcp) {
    const tcp::endpoint at = l->acceptor.local_endpoint();
    ls.where.push_back("tcp " + endpointText(at.address(), at.port()));
  }
  for (const auto& l : ls.udp) {
    const udp::endpoint at = l->socket.local_endpoint();
    ls.where.push_back("udp " + endpointText(at.address(), at.port()));
  }
  for (const auto& j : o.joins)
    if (result<> joined = joinGroup(io, j, ls); !joined) return joined;
  if (!ls.udp.empty()) {
    const std::string granted = sizeText(ls.receive_buffer);
    if (ls.receive_buffer >= kUdpReceiveBuffer)
      ls.started.push_back("UDP receive buffer: " + granted);
    else
      ls.started.push_back("UDP receive buffer: " + granted + " of the " +
                           sizeText(kUdpReceiveBuffer) +
                           " asked (the kernel's net.core.rmem_max); bursts beyond it are "
                           "lost: raise it with sysctl -w net.core.rmem_max=" +
                           std::to_string(kUdpReceiveBuffer));
  }

  r.sender_gone = [&r, &ls](const sender_key& key) {
    if (key.kind == transport::tcp) connectionClose(r, ls, key.connection);
  };

  // With several ports, each socket tells its images' port (a group's
  // socket too, on the first UDP port).
  for (const auto& l : ls.tcp) {
    if (ls.several_ports) l->camera_port = l->acceptor.local_endpoint().port();
    tcpAccept(r, ls, l);
  }
  for (const auto& l : ls.udp) {
    if (ls.several_ports) l->camera_port = l->socket.local_endpoint().port();
    udpReceive(r, l);
  }
  return done{};
}

void listenersSweep(reassembly_state& r, listeners_state& ls,
                    std::chrono::steady_clock::time_point now) {
  if (auto line = ls.accept_errors.flush(now)) consoleMessage(*ls.console, *line);
  std::vector<std::shared_ptr<tcp_connection>> idle;
  for (const auto& [number, c] : ls.connections)
    if (now - c->last_record >= r.limits.idle_timeout) idle.push_back(c);
  for (const auto& c : idle) {
    consoleNote(*ls.console, c->name + ": no complete record for " +
                                 std::to_string(r.limits.idle_timeout.count() / 1000) +
                                 " s; connection closed");
    senderDisconnected(r, c->key,
                       tcpRecordIdle(c->parser) ? connection_end::clean : connection_end::cut_off);
    connectionClose(r, ls, c->key.connection);
  }
}

void listenersStop(listeners_state& ls) {
  error_code ignored;
  for (auto& l : ls.udp) l->socket.close(ignored);
  for (auto& l : ls.tcp) l->acceptor.close(ignored);
  for (auto& [number, c] : ls.connections) c->socket.close(ignored);
  ls.connections.clear();
  ls.udp.clear();
  ls.tcp.clear();
}

}  // namespace camcast::recv
