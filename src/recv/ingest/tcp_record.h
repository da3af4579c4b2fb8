#pragma once

// Cutting a TCP byte stream into fragment records: a 4-byte index, a 4-byte
// length of 1 to 8500, then that many payload bytes. Records may be split
// across reads anywhere, so the parser keeps what it has of the current one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "net/wire.h"
#include "recv/core/result.h"

namespace camcast::recv {

struct tcp_record_parser {
  uint8_t record[kMsgSize] = {};  // header, then payload
  size_t have = 0;                // bytes of the current record so far
  uint32_t length = 0;            // payload length, once the header is in
};

using record_handler = std::function<void(uint32_t index, const uint8_t* payload, size_t length)>;

// Feeds bytes; calls on_record for every record completed. Fails with a
// one-line reason at a length of 0 or over 8500: the stream cannot be
// followed past such a header, so the connection has to go.
result<> tcpRecordFeed(tcp_record_parser& p, const uint8_t* data, size_t size,
                       const record_handler& on_record);

// True between records (nothing of a next record received yet).
inline bool tcpRecordIdle(const tcp_record_parser& p) { return p.have == 0; }

}  // namespace camcast::recv
