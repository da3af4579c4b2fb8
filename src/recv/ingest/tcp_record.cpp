#include "recv/ingest/tcp_record.h"

#include <algorithm>
#include <cstring>

namespace camcast::recv {

result<> tcpRecordFeed(tcp_record_parser& p, const uint8_t* data, size_t size,
                       const record_handler& on_record) {
  while (size > 0) {
    if (p.have < kTcpHeader) {
      const size_t take = std::min(size, kTcpHeader - p.have);
      std::memcpy(p.record + p.have, data, take);
      p.have += take;
      data += take;
      size -= take;
      if (p.have < kTcpHeader) break;
      const auto length = static_cast<uint32_t>(decode_int(p.record, 7));
      if (length == 0 || length > kFragmentPayload) {
        return failure{"record length " + std::to_string(length) + " (1 to " +
                       std::to_string(kFragmentPayload) + " allowed)"};
      }
      p.length = length;
      continue;
    }
    const size_t want = kTcpHeader + p.length - p.have;
    const size_t take = std::min(size, want);
    if (p.have == kTcpHeader && take == want) {
      // The whole payload is in this read: no copy needed.
      p.have = 0;
      on_record(static_cast<uint32_t>(decode_int(p.record, 3)), data, take);
    } else {
      std::memcpy(p.record + p.have, data, take);
      p.have += take;
      if (p.have == kTcpHeader + p.length) {
        p.have = 0;
        on_record(static_cast<uint32_t>(decode_int(p.record, 3)), p.record + kTcpHeader, p.length);
      }
    }
    data += take;
    size -= take;
  }
  return done{};
}

}  // namespace camcast::recv
