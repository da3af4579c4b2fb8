#include "net/transport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/settings.h"
#include "net/pause.h"
#include "net/wire.h"

transport_state transport;

namespace {

// Closes the datagram socket of one send_msg call on every path.
struct socket_guard {
  int fd;
  ~socket_guard() { close(fd); }
};

// A receiver that accepts but stops reading would hold a blocking send for
// ever, and capture with it, without a word. So a send that makes no
// progress for this long ends the run like a broken connection does, and a
// supervisor can start camcast again.
constexpr auto kSendStall = std::chrono::seconds(10);

// A stream send may take only part of the bytes, or be interrupted; the
// receiver's framing needs every byte, and a dead peer must end the run with
// a word rather than by SIGPIPE. The send itself never blocks: the wait for
// room is a poll, bounded by kSendStall from the last byte that went out.
void sendAll(const uint8_t* bytes, size_t length) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + kSendStall;
  while (length > 0) {
    const ssize_t n = send(transport.remote_id, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        perror("TCP send");
        exit(1);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      pollfd p{transport.remote_id, POLLOUT, 0};
      const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready == 0) {
        errno = ETIMEDOUT;
        perror("TCP send");
        exit(1);
      }
      // A ready socket, an interrupted wait or an error: the next send tells which.
      continue;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
    deadline = clock::now() + kSendStall;
  }
}

}  // namespace

int send_msg(const char* address, int port, const uint8_t* bytes, int length) {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = inet_addr(address);
  destination.sin_port = htons(static_cast<uint16_t>(port));

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("socket send_msg");
    exit(1);
  }
  socket_guard guard{fd};

  const int broadcast = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    perror("bind send_msg");
    exit(1);
  }

  // A successful empty send leaves errno alone; clear it so the report below
  // does not carry some earlier call's error text.
  errno = 0;
  const ssize_t sent = sendto(fd, bytes, static_cast<size_t>(length), 0,
                              reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  if (sent < 0) {
    perror("sendto send_msg");
    close(fd);  // exit does not unwind, so the guard would not
    exit(1);
  }
  if (sent == 0) perror("sendto empty\n");
  return static_cast<int>(sent);
}

void connect_remote() {
  transport.remote_id = socket(AF_INET, SOCK_STREAM, 0);
  if (transport.remote_id < 0) {
    perror("TCP cannot create socket: ");
    exit(1);
  }
  if (connect(transport.remote_id, reinterpret_cast<const sockaddr*>(&transport.sock_remote),
              sizeof transport.sock_remote) < 0) {
    perror("TCP cannot connect: ");
    exit(1);
  }
  fprintf(stderr, "Connected to %s:%d (TCP)\n", inet_ntoa(transport.sock_remote.sin_addr),
          ntohs(transport.sock_remote.sin_port));
}

// The pauses after the two sends of a record are two thirds of the pause
// after a fragment each: 2000 us at the default 3000, none at 0.
void send_tcp_record(const uint8_t* header, const uint8_t* payload, uint32_t length) {
  const unsigned pause = settings.fragment_pause * 2 / 3;
  sendAll(header, kTcpHeader);
  pacePause(pause);
  sendAll(payload, length);
  pacePause(pause);
}
