#pragma once

// The UDP and TCP listeners that feed the reassembly, on one io_context.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recv/core/console.h"
#include "recv/core/rate_report.h"
#include "recv/ingest/reassembly.h"
#include "recv/core/result.h"

namespace camcast::recv {

// A multicast group to receive UDP on: --join GROUP[@INTERFACE].
struct multicast_join {
  std::string group;      // numeric, IPv4 (224.0.0.0/4) or IPv6 (ff00::/8)
  std::string interface;  // empty: the one the routing table picks (IPv4) or the system's default
};

// Parses "239.255.0.1", "239.255.0.1@eth0", "ff05::1@eth0"; fails with a
// one-line message for an address that is no group.
result<multicast_join> parseJoin(const std::string& text);

// What the UDP sockets ask of the kernel for their queue: several whole images
// (100 of 40 kB, 20 of 200 kB), so that a burst waits while the thread serves
// viewers. The kernel caps it at net.core.rmem_max unless the process may
// exceed that (CAP_NET_ADMIN: SO_RCVBUFFORCE).
constexpr int kUdpReceiveBuffer = 4 << 20;

struct listen_options {
  std::vector<std::string> addresses;  // empty: every IPv6 and IPv4 address
  std::vector<multicast_join> joins;   // groups joined on the UDP port
  bool udp = true;
  bool tcp = true;
  // The ports, each once; {0}: one the system picks (shared with TCP when
  // both are {0}). More than one of either makes a camera an address and a
  // port (see recv/core/cameras.h).
  std::vector<uint16_t> udp_ports{5000};
  std::vector<uint16_t> tcp_ports{5000};
};

struct udp_listener;
struct tcp_listener;
struct tcp_connection;

// The sockets: the listeners own every one of them, and the TCP connections
// too. The reassembly knows a connection only by its sender_key.
struct listeners_state {
  std::vector<std::shared_ptr<udp_listener>> udp;
  std::vector<std::shared_ptr<tcp_listener>> tcp;
  std::map<uint64_t, std::shared_ptr<tcp_connection>> connections;  // by connection number
  uint64_t next_connection = 1;
  console_state* console = nullptr;   // where connections are noted
  rate_limited_report accept_errors;  // a failing accept (out of descriptors) repeats
  std::vector<std::string> where;     // "udp [::]:5000", ...
  uint16_t udp_port = 0;              // as bound (the first one)
  uint16_t tcp_port = 0;
  int receive_buffer = 0;  // bytes of queue the kernel granted each UDP socket
  // What to say once everything is up: the groups joined, the buffer granted.
  std::vector<std::string> started;
  std::vector<uint16_t> udp_ports;  // every one, as bound
  std::vector<uint16_t> tcp_ports;
  bool several_ports = false;  // more than one UDP or TCP port: cameras by address and port
};

// Binds every socket, joins the groups, and starts receiving into r;
// connections opened and closed are noted on console. The receive buffer
// granted and the groups joined are left in l.started, for the caller to say
// once the receiver is up (an error later is the one line said). Fails with a one-line message
// ("cannot listen on udp [::]:5000: Address already in use", "bad address 'x'"). Takes over
// r.sender_gone, to close the connection of a sender that r forgets.
result<> listenersStart(boost::asio::io_context& io, const listen_options& options,
                        reassembly_state& r, listeners_state& l, console_state& console);

// Closes the TCP connections that sent no complete record for
// r.limits.idle_timeout (call it every second or so).
void listenersSweep(reassembly_state& r, listeners_state& l,
                    std::chrono::steady_clock::time_point now);

// Closes every socket (pending operations end with operation_aborted).
void listenersStop(listeners_state& l);

}  // namespace camcast::recv
