#pragma once

// A small receiver for camcast's fragment stream, for tests, the demo and the
// soak run. It joins fragments into images the way camcast cuts them.

#include <cstdint>
#include <vector>

constexpr uint32_t kPayload = 8500;  // full fragment payload

struct received_image {
  std::vector<uint8_t> bytes;
  bool in_order = true;  // indexes ran 0, 1, 2, ... without a gap or repeat
};

struct image_assembler {
  std::vector<uint8_t> bytes;
  int32_t next_index = 0;
  bool in_order = true;
  bool open = false;  // an image has begun and not ended yet
};

// Index 0 begins an image; a payload shorter than 8500 bytes ends it, and so
// does one that ends in the JPEG end marker (an image of an exact multiple of
// 8500 bytes would otherwise end only with the next image's first fragment).
// An image cut short by a new index 0 is handed out as not in order.
void assemblerFeed(image_assembler& a, int32_t index, const uint8_t* payload, uint32_t length,
                   std::vector<received_image>& out);

// Start and end markers present, and the fragments came in order.
bool isWholeJpeg(const received_image& image);

enum class transport_kind { udp, tcp };

struct test_receiver {
  transport_kind kind = transport_kind::udp;
  int sock = -1;  // the UDP socket, or the TCP listener
  int conn = -1;  // the accepted TCP connection
  uint16_t port = 0;
  image_assembler assembler;
  std::vector<uint8_t> stream;  // TCP bytes not parsed yet
  bool peer_closed = false;     // the TCP peer closed the connection
  bool corrupt = false;         // a record or datagram that cannot be camcast's
  uint64_t fragments = 0;
  uint64_t bytes = 0;
};

// Binds to ip:port (port 0 picks an ephemeral one, stored in r.port).
// Returns false with errno set.
bool receiverOpen(test_receiver& r, transport_kind kind, const char* ip, uint16_t port);
void receiverClose(test_receiver& r);

// Waits at most timeout_ms for traffic (accepting the one TCP connection
// first), takes all that has arrived and appends the images it completed.
// Returns true when at least one image was completed.
bool receiverPoll(test_receiver& r, int timeout_ms, std::vector<received_image>& out);
