/*
 * Joins numbered fragments that arrive over UDP or TCP into images. receiverOpen makes the socket,
 * and receiverPoll waits for traffic once per call and lets takeDatagrams or takeRecords drain it.
 * Both feed assemblerFeed, which appends finished images to the caller's vector. What is
 * unfinished stays in test_receiver, so an image or a TCP record may be spread over several polls.
 */
#include "receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The bytes are widened before the shift, since a promoted byte of 0x80 or more shifted by 24
// would not fit an int. 00 00 21 34 gives 8500.
uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void closeImage(image_assembler& a, bool in_order, std::vector<received_image>& out) {
  received_image image;
  // The swap hands the bytes over without copying them.
  image.bytes.swap(a.bytes);
  image.in_order = in_order;
  out.push_back(std::move(image));
  a.bytes.clear();
  a.next_index = 0;
  a.in_order = true;
  a.open = false;
}

void takeDatagrams(test_receiver& r, std::vector<received_image>& out) {
  static uint8_t datagram[65536];
  for (;;) {
    const ssize_t n = recv(r.sock, datagram, sizeof datagram, MSG_DONTWAIT);
    if (n < 0) return;
    // Four bytes of index, then at most 8500 of payload. A bad datagram is only skipped, because
    // the next one can be read without it.
    if (n < 4 || n > static_cast<ssize_t>(kPayload + 4)) {
      r.corrupt = true;
      continue;
    }
    ++r.fragments;
    r.bytes += static_cast<uint64_t>(n - 4);
    assemblerFeed(r.assembler, static_cast<int32_t>(bigEndian32(datagram)), datagram + 4,
                  static_cast<uint32_t>(n - 4), out);
  }
}

void takeRecords(test_receiver& r, std::vector<received_image>& out) {
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = recv(r.conn, chunk, sizeof chunk, MSG_DONTWAIT);
    // Bytes taken before the close are still parsed below.
    if (n == 0) {
      r.peer_closed = true;
      break;
    }
    if (n < 0) break;
    r.stream.insert(r.stream.end(), chunk, chunk + n);
  }
  size_t at = 0;
  while (!r.corrupt && r.stream.size() - at >= 8) {
    const uint8_t* header = r.stream.data() + at;
    const uint32_t length = bigEndian32(header + 4);
    if (length == 0 || length > kPayload) {
      r.corrupt = true;  // the stream cannot be followed beyond this
      break;
    }
    // An incomplete record waits in r.stream for the next poll; a full one needs 8 + 8500 = 8508
    // bytes.
    if (r.stream.size() - at < 8 + length) break;
    ++r.fragments;
    r.bytes += length;
    assemblerFeed(r.assembler, static_cast<int32_t>(bigEndian32(header)), header + 8, length, out);
    at += 8 + length;
  }
  r.stream.erase(r.stream.begin(), r.stream.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

void assemblerFeed(image_assembler& a, int32_t index, const uint8_t* payload, uint32_t length,
                   std::vector<received_image>& out) {
  if (index == 0 && a.open) closeImage(a, false, out);
  // After index 0 the next must be 1; a 2 clears in_order, and it stays cleared until the image is
  // closed.
  if (index != a.next_index) a.in_order = false;
  a.open = true;
  a.bytes.insert(a.bytes.end(), payload, payload + length);
  a.next_index = index + 1;
  const bool ends_in_eoi = length >= 2 && payload[length - 2] == 0xFF && payload[length - 1] == 0xD9;
  if (length < kPayload || ends_in_eoi) closeImage(a, a.in_order, out);
}

bool isWholeJpeg(const received_image& image) {
  const std::vector<uint8_t>& b = image.bytes;
  // Four bytes at least, so that the two markers cannot overlap and the indexes from the end stay
  // in range.
  return image.in_order && b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8 &&
         b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
}

bool receiverOpen(test_receiver& r, transport_kind kind, const char* ip, uint16_t port) {
  // An open receiver must be closed before this, as its descriptors are overwritten here.
  r = test_receiver{};
  r.kind = kind;
  r.sock = socket(AF_INET, kind == transport_kind::udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (r.sock < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
    errno = EINVAL;
    receiverClose(r);
    return false;
  }
  if (kind == transport_kind::udp) {
    // Room for several images, so that a slow test loses no datagram.
    const int size = 4 << 20;
    setsockopt(r.sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  socklen_t length = sizeof address;
  if (bind(r.sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (kind == transport_kind::tcp && listen(r.sock, 1) != 0) ||
      getsockname(r.sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // close may change errno, which the caller is to read.
    const int saved = errno;
    receiverClose(r);
    errno = saved;
    return false;
  }
  r.port = ntohs(address.sin_port);
  return true;
}

void receiverClose(test_receiver& r) {
  if (r.conn >= 0) close(r.conn);
  if (r.sock >= 0) close(r.sock);
  r.conn = -1;
  r.sock = -1;
}

bool receiverPoll(test_receiver& r, int timeout_ms, std::vector<received_image>& out) {
  const size_t before = out.size();
  pollfd p{};
  p.events = POLLIN;
  if (r.kind == transport_kind::tcp && r.conn >= 0) {
    // A closed connection polls as readable at once, so without the sleep a caller's loop would
    // spin.
    if (r.peer_closed) {
      usleep(static_cast<useconds_t>(timeout_ms) * 1000);
      return false;
    }
    p.fd = r.conn;
  } else {
    p.fd = r.sock;
  }
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  if (r.kind == transport_kind::udp) {
    takeDatagrams(r, out);
  } else if (r.conn < 0) {
    // Accepting completes no image, so this call returns false and the records are read from the
    // next call on.
    r.conn = accept(r.sock, nullptr, nullptr);
  } else {
    takeRecords(r, out);
  }
  return out.size() > before;
}
