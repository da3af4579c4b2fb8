#pragma once

#include <netinet/in.h>

#include <cstdint>

// Process-wide transport state.
struct transport_state {
  sockaddr_in sock_remote{};  // receiver's address, filled at start-up
  int remote_id = -1;         // the TCP connection
};

extern transport_state transport;

// One UDP datagram from a fresh socket; returns the count sent.
int send_msg(const char* address, int port, const uint8_t* bytes, int length);
// Connects transport.remote_id to transport.sock_remote.
void connect_remote();
// One TCP fragment record: the 8-byte header, then the payload.
void send_tcp_record(const uint8_t* header, const uint8_t* payload, uint32_t length);
