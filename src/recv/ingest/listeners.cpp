#include "recv/ingest/listeners.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>

#include "net/wire.h"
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
  udp::endpoint from;
  // One byte more than the largest datagram, so a longer one shows as too long.
  std::array<uint8_t, kMaxDatagram + 1> buffer{};
};

struct tcp_listener {
  explicit tcp_listener(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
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

peer_address peerOf(const asio::ip::address& a) {
  peer_address p;
  asio::ip::address_v6 v6;
  if (a.is_v4()) {
    v6 = asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  } else {
    v6 = a.to_v6();
  }
  p.bytes = v6.to_bytes();
  if (v6.is_v4_mapped()) {
    p.text = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  } else {
    p.text = v6.to_string();
    p.v6 = true;
  }
  return p;
}

std::string endpointText(const asio::ip::address& a, uint16_t port) {
  const peer_address p = peerOf(a);
  return (p.v6 ? "[" + p.text + "]" : p.text) + ":" + std::to_string(port);
}

void udpHandle(reassembly_state& r, udp_listener& l, size_t n) {
  const peer_address p = peerOf(l.from.address());
  sender_key key;
  key.kind = transport::udp;
  key.address = p.bytes;
  datagramReceive(r, key, "udp " + p.text, l.buffer.data(), n, std::chrono::steady_clock::now());
}

void udpReceive(reassembly_state& r, const std::shared_ptr<udp_listener>& l) {
  l->socket.async_receive_from(asio::buffer(l->buffer), l->from, [&r, l](error_code ec, size_t n) {
    if (ec == asio::error::operation_aborted || !l->socket.is_open()) return;
    if (!ec) {
      udpHandle(r, *l, n);
      // Take what else is queued without a round through the event loop each.
      for (int i = 0; i < 64; ++i) {
        error_code more;
        const size_t m = l->socket.receive_from(asio::buffer(l->buffer), l->from, 0, more);
        if (more) break;
        udpHandle(r, *l, m);
      }
    }
    // Other errors (an ICMP report on the socket, say) concern one datagram only.
    udpReceive(r, l);
  });
}

// Every connection ends here, which also tells its camera.
void connectionClose(reassembly_state& r, listeners_state& ls, uint64_t number) {
  auto it = ls.connections.find(number);
  if (it == ls.connections.end()) return;
  if (r.hub) cameraConnectionClosed(r.hub->cameras, it->second->key.address);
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
        auto c = std::make_shared<tcp_connection>(std::move(socket));
        const peer_address p = peerOf(peer.address());
        c->key.kind = transport::tcp;
        c->key.address = p.bytes;
        c->key.connection = ls.next_connection++;
        c->name = "tcp " + endpointText(peer.address(), peer.port());
        c->last_record = std::chrono::steady_clock::now();
        if (!senderFind(r, c->key, c->name, c->last_record)) {
          // No place for it (the reassembly said why): it goes at once.
          error_code ignored;
          c->socket.close(ignored);
          tcpAccept(r, ls, l);
          return;
        }
        ls.connections[c->key.connection] = c;
        if (r.hub) cameraConnectionOpened(r.hub->cameras, c->key.address);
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
  bool dual_stack;  // "::" that takes IPv4 too
};

// Opens and binds one socket of a group; port 0 lets the system pick.
bool bindOne(asio::io_context& io, const bind_target& t, uint16_t& port, listeners_state& ls,
             error_code& ec) {
  if (t.kind == transport::udp) {
    auto l = std::make_shared<udp_listener>(io);
    const udp::endpoint ep(t.address, port);
    l->socket.open(ep.protocol(), ec);
    if (!ec && t.address.is_v6()) l->socket.set_option(asio::ip::v6_only(!t.dual_stack), ec);
    if (!ec) l->socket.bind(ep, ec);
    if (ec) return false;
    l->socket.non_blocking(true, ec);
    // Room for a few images' worth of datagrams while the thread is busy with
    // viewers; the system caps it at its own maximum. UDP would lose the rest.
    error_code ignored;
    l->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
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

}  // namespace

bool parseAddress(const std::string& text, std::string& normalised) {
  std::string t = text;
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  error_code ec;
  const auto a = asio::ip::make_address(t, ec);
  if (ec) return false;
  normalised = a.to_string();
  return true;
}

result<> listenersStart(asio::io_context& io, const listen_options& o, reassembly_state& r,
                        listeners_state& ls, console_state& console) {
  ls.console = &console;
  std::vector<asio::ip::address> addresses;
  bool any_v4 = false;
  for (const auto& text : o.addresses) {
    std::string normal;
    if (!parseAddress(text, normal)) return failure{"bad address '" + text + "'"};
    const auto a = asio::ip::make_address(normal);
    if (a.is_v4() && a.to_v4().is_unspecified()) any_v4 = true;
    addresses.push_back(a);
  }
  const bool defaults = addresses.empty();
  if (defaults) addresses.push_back(asio::ip::make_address("::"));

  auto targets = [&](transport kind) {
    std::vector<bind_target> v;
    for (const auto& a : addresses)
      v.push_back({kind, a, a.is_v6() && a.to_v6().is_unspecified() && !any_v4});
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
    for (auto& t : v4) t = {t.kind, asio::ip::make_address("0.0.0.0"), false};
    return bindGroup(io, v4, port, ls);
  };

  if (o.udp && o.tcp && o.udp_port == o.tcp_port) {
    std::vector<bind_target> group = targets(transport::tcp);
    for (const auto& t : targets(transport::udp)) group.push_back(t);
    const result<uint16_t> bound = start(group, o.udp_port);
    if (!bound) return failure{bound.error};
    ls.udp_port = ls.tcp_port = bound.value;
  } else {
    if (o.tcp) {
      const result<uint16_t> bound = start(targets(transport::tcp), o.tcp_port);
      if (!bound) return failure{bound.error};
      ls.tcp_port = bound.value;
    }
    if (o.udp) {
      const result<uint16_t> bound = start(targets(transport::udp), o.udp_port);
      if (!bound) return failure{bound.error};
      ls.udp_port = bound.value;
    }
  }

  r.sender_gone = [&r, &ls](const sender_key& key) {
    if (key.kind == transport::tcp) connectionClose(r, ls, key.connection);
  };

  for (const auto& l : ls.tcp) {
    ls.where.push_back("tcp " + endpointText(l->acceptor.local_endpoint().address(), ls.tcp_port));
    tcpAccept(r, ls, l);
  }
  for (const auto& l : ls.udp) {
    ls.where.push_back("udp " + endpointText(l->socket.local_endpoint().address(), ls.udp_port));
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
