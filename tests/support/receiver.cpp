/*
 * Receives a fragment stream over UDP or one TCP connection and appends the images it completes to
 * the caller's list. receiverOpen resets the state and binds; repeated receiverPoll calls then
 * wait once, drain the socket without blocking and pass the fragments to the assembler. Over TCP
 * the bytes go through the record reader first, and the poll that accepts the connection reads
 * nothing from it yet. The descriptors live in the test_receiver, so an open one must go through
 * receiverClose before it is opened again.
 */
#include "support/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace support {

namespace {

void takeDatagrams(test_receiver& r, std::vector<received_image>& out) {
  static uint8_t datagram[65536];
  for (;;) {
    const ssize_t n = recv(r.sock, datagram, sizeof datagram, MSG_DONTWAIT);
    // An empty queue ends the drain with -1. Zero is no end here: it is an empty datagram, which
    // fromDatagram rejects as shorter than the header.
    if (n < 0) return;
    fragment f;
    if (!fromDatagram(datagram, static_cast<size_t>(n), f)) {
      r.corrupt = true;
      continue;
    }
    ++r.fragments;
    r.bytes += f.payload.size();
    r.assembler.feed(f, out);
  }
}

void takeRecords(test_receiver& r, std::vector<received_image>& out) {
  uint8_t chunk[65536];
  std::vector<fragment> fragments;
  for (;;) {
    const ssize_t n = recv(r.conn, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) {
      r.peer_closed = true;
      break;
    }
    if (n < 0) break;
    if (!r.records.feed(chunk, static_cast<size_t>(n), fragments)) r.corrupt = true;
  }
  for (const fragment& f : fragments) {
    ++r.fragments;
    r.bytes += f.payload.size();
    r.assembler.feed(f, out);
  }
  // Must follow the loop above: data and the close can arrive in one call, and finishing first
  // would hand out the image without its last fragments.
  if (r.peer_closed) r.assembler.finish(out);
}

}  // namespace

bool receiverOpen(test_receiver& r, transport_kind kind, const char* ip, uint16_t port) {
  r = test_receiver{};
  r.kind = kind;
  r.sock = socket(AF_INET, kind == transport_kind::udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (r.sock < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
    // inet_pton returns 0 for a malformed address without setting errno.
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
    // Closing the socket may overwrite errno, and the caller needs the first failure.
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
    if (r.peer_closed) {
      // A closed connection stays readable, so poll would return at once and a caller's loop would
      // spin.
      usleep(static_cast<useconds_t>(timeout_ms) * 1000);
      return false;
    }
    p.fd = r.conn;
  } else {
    p.fd = r.sock;
  }
  if (poll(&p, 1, timeout_ms) <= 0) {
    // Silence: an image of a multiple of the payload size is complete.
    if (r.assembler.open() &&
        std::chrono::steady_clock::now() - r.assembler.lastFragment() >= kQuietTime)
      r.assembler.finish(out);
    return out.size() > before;
  }
  if (r.kind == transport_kind::udp) {
    takeDatagrams(r, out);
  } else if (r.conn < 0) {
    // If accept fails, conn stays negative and the next poll tries again.
    r.conn = accept(r.sock, nullptr, nullptr);
  } else {
    takeRecords(r, out);
  }
  return out.size() > before;
}

}  // namespace support
