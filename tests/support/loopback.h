#pragma once

// TCP on 127.0.0.1 for the tests and benchmarks that talk to a program of
// their own: a port to give one, and a connection to it.

#include <cstdint>

namespace support {

// A TCP port on 127.0.0.1 that was free a moment ago, for a program that
// takes no port 0 (µStreamer); 0 when none could be had.
uint16_t freeLoopbackPort();

// A connected TCP socket to 127.0.0.1:port (close-on-exec), or -1.
int connectLoopback(uint16_t port);

}  // namespace support
