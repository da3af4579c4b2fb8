#pragma once

// A receiver for camcast's fragment stream on a loopback socket, for tests,
// the demo and the soak run: the oracle of support/wire.h behind a UDP
// socket or one TCP connection.

#include <cstdint>
#include <vector>

#include "support/wire.h"

namespace support {

enum class transport_kind { udp, tcp };

struct test_receiver {
  transport_kind kind = transport_kind::udp;
  int sock = -1;  // the UDP socket, or the TCP listener
  int conn = -1;  // the accepted TCP connection
  uint16_t port = 0;
  image_assembler assembler;
  record_reader records;
  bool peer_closed = false;  // the TCP peer closed the connection
  bool corrupt = false;      // a record or datagram that cannot be camcast's
  uint64_t fragments = 0;
  uint64_t bytes = 0;
};

// Binds to ip:port (port 0 picks an ephemeral one, stored in r.port).
// Returns false with errno set.
bool receiverOpen(test_receiver& r, transport_kind kind, const char* ip, uint16_t port);
void receiverClose(test_receiver& r);

// Waits at most timeout_ms for traffic (accepting the one TCP connection
// first), takes all that has arrived and appends the images it completed;
// an open image also ends when the sender has been quiet for kQuietTime or
// has closed the connection. Returns true when at least one image was
// completed.
bool receiverPoll(test_receiver& r, int timeout_ms, std::vector<received_image>& out);

}  // namespace support
