// libFuzzer target: UDP datagrams, TCP byte streams, pauses and closes, in an
// order the input chooses, through the reassembly and the record parser with
// small limits. Checks that only whole JPEG images come out, that nothing
// grows past its bound, and that the memory budget counts every buffer.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "recv/ingest/jpeg_markers.h"
#include "recv/ingest/reassembly.h"
#include "recv/ingest/stats.h"
#include "recv/ingest/tcp_record.h"

using namespace camcast::recv;

namespace {

constexpr uint64_t kMaxImage = 64 * 1024;
constexpr size_t kMaxSenders = 4;

struct reader {
  const uint8_t* data;
  size_t size;
  uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  uint16_t word() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  const uint8_t* take(size_t& n) {
    n = n < size ? n : size;
    const uint8_t* p = data;
    data += n;
    size -= n;
    return p;
  }
};

struct connection {
  tcp_record_parser parser;
  sender_key key;
  bool open = false;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image_hub hub;
  hub.subscribe([](const published_image& p) {
    check(p.jpeg && jpegComplete(p.jpeg->data(), p.jpeg->size()));
    check(p.jpeg->size() <= kMaxImage);
  });
  reassembly_state r;
  r.hub = &hub;
  memory_budget budget(4 * kMaxImage);
  r.budget = &budget;
  r.limits.max_image = kMaxImage;
  r.limits.max_senders = kMaxSenders;
  steady_time now{std::chrono::seconds(1)};
  reassemblyReset(r, now);
  connection conns[3];
  uint64_t next_connection = 1;
  std::vector<uint8_t> fragment(kMaxDatagram);
  // A forgotten sender's connection is closed, as the listeners do.
  r.sender_gone = [&conns](const sender_key& key) {
    for (auto& c : conns)
      if (c.open && c.key == key) c.open = false;
  };

  auto openConnection = [&](connection& c) {
    if (!c.open) {
      c = connection{};
      c.key.kind = transport::tcp;
      c.key.connection = next_connection++;
      c.open = true;
      senderFind(r, c.key, "tcp", now);
    }
  };

  reader in{data, size};
  while (in.size > 0) {
    switch (in.byte() % 6) {
      case 0: {  // a datagram as it came
        sender_key key;
        key.address[15] = in.byte() % 6;
        size_t n = in.word() % (kMaxDatagram + 8);
        const uint8_t* p = in.take(n);
        datagramReceive(r, key, "udp", p, n, now);
        break;
      }
      case 1: {  // a piece of a TCP stream
        connection& c = conns[in.byte() % 3];
        openConnection(c);
        size_t n = in.word() % 20000;
        const uint8_t* p = in.take(n);
        const result<> fed = tcpRecordFeed(
            c.parser, p, n, [&](uint32_t index, const uint8_t* payload, size_t length) {
              check(length >= 1 && length <= kFragmentPayload);
              recordReceive(r, c.key, index, payload, length, now);
            });
        if (!fed) {
          check(!fed.error.empty());
          senderDisconnected(r, c.key, connection_end::bad_record);
          c.open = false;
        }
        break;
      }
      case 2:  // time passes
        now += std::chrono::milliseconds(in.byte() * 4);
        reassemblyExpire(r, now);
        break;
      case 3: {  // a TCP peer goes away
        connection& c = conns[in.byte() % 3];
        if (c.open) {
          senderDisconnected(
              r, c.key, tcpRecordIdle(c.parser) ? connection_end::clean : connection_end::cut_off);
          c.open = false;
        }
        break;
      }
      case 4: {  // a well-formed fragment, so that whole images are within reach
        sender_key key;
        key.address[15] = in.byte() % 6;
        const uint32_t index = in.byte() % 8;
        const uint8_t shape = in.byte();
        const size_t length = (shape & 1) ? kFragmentPayload : 1 + shape * 30u;
        encode_int(static_cast<int32_t>(index), fragment.data(), 3);
        std::memset(fragment.data() + 4, shape, length);
        if (index == 0 && length >= 2) {
          fragment[4] = 0xFF;
          fragment[5] = 0xD8;
        }
        if ((shape & 2) && length >= 2) {
          fragment[4 + length - 2] = 0xFF;
          fragment[4 + length - 1] = 0xD9;
        }
        datagramReceive(r, key, "udp", fragment.data(), 4 + length, now);
        break;
      }
      default: {
        const std::string json = statsJson(r, now);
        check(json.front() == '{' && json.back() == '}');
        statusLine(r, now);
        break;
      }
    }
    // Every dropped image is counted under one cause.
    check(r.images_dropped == r.drops.gap + r.drops.repeat + r.drops.out_of_order +
                                  r.drops.not_jpeg + r.drops.too_large + r.drops.cut_off);
    // UDP senders and TCP connections are bounded apart; every buffer is in the budget.
    size_t udp = 0, tcp = 0;
    uint64_t held = 0;
    for (const auto& [key, s] : r.senders) {
      check(s.image.size() <= kMaxImage);
      ++(key.kind == transport::udp ? udp : tcp);
      held += s.image.capacity();
    }
    check(udp <= kMaxSenders && tcp <= kMaxSenders);
    check(budget.reassembly() == held && held <= budget.limit());
  }
  return 0;
}
