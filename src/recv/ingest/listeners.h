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

struct listen_options {
  std::vector<std::string> addresses;  // empty: every IPv6 and IPv4 address
  bool udp = true;
  bool tcp = true;
  uint16_t udp_port = 5000;  // 0: one the system picks (shared with TCP when both are 0)
  uint16_t tcp_port = 5000;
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
  uint16_t udp_port = 0;              // as bound
  uint16_t tcp_port = 0;
};

// Binds every socket and starts receiving into r; connections opened and
// closed are noted on console. Fails with a one-line message ("cannot listen
// on udp [::]:5000: Address already in use", "bad address 'x'"). Takes over
// r.sender_gone, to close the connection of a sender that r forgets.
result<> listenersStart(boost::asio::io_context& io, const listen_options& options,
                        reassembly_state& r, listeners_state& l, console_state& console);

// Closes the TCP connections that sent no complete record for
// r.limits.idle_timeout (call it every second or so).
void listenersSweep(reassembly_state& r, listeners_state& l,
                    std::chrono::steady_clock::time_point now);

// Closes every socket (pending operations end with operation_aborted).
void listenersStop(listeners_state& l);

// "127.0.0.1", "::1" (an IPv4-mapped address shows as IPv4), and the key bytes.
struct peer_address {
  std::string text;
  std::array<uint8_t, 16> bytes{};
  bool v6 = false;
};

// Parses "127.0.0.1", "::1" or "[::1]"; false when it is no address.
bool parseAddress(const std::string& text, std::string& normalised);

}  // namespace camcast::recv
