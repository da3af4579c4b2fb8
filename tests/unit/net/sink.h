#pragma once

// What the transport and pipeline tests share besides the loopback sinks of
// support/sinks.h.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "net/transport.h"
#include "support/sinks.h"

namespace net_test {

using bytes = std::vector<uint8_t>;

// Points the transport at the listener, connects and takes the connection.
inline int connectTransport(const support::tcp_listener& listener) {
  transport.sock_remote = sockaddr_in{};
  transport.sock_remote.sin_family = AF_INET;
  transport.sock_remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  transport.sock_remote.sin_port = htons(listener.port);
  connect_remote();
  return listener.acceptOne();
}

}  // namespace net_test
