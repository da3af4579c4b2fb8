#include "recv/ingest/sender_filter.h"

#include <cstdlib>
#include <cstring>

namespace camcast::recv {

result<network> parseNetwork(const std::string& text) {
  const failure bad{"bad --allow '" + text +
                    "' (a network such as 10.0.0.0/24 or fd00::/64, or one address)"};
  std::string address = text;
  std::string bits_text;
  if (const auto slash = text.find('/'); slash != std::string::npos) {
    address = text.substr(0, slash);
    bits_text = text.substr(slash + 1);
    if (bits_text.empty() || bits_text.size() > 3 ||
        bits_text.find_first_not_of("0123456789") != std::string::npos)
      return bad;
  }
  const std::optional<parsed_address> parsed = parseAddress(address);
  if (!parsed || parsed->text.find('%') != std::string::npos) return bad;  // no zone
  network n;
  n.text = text;
  n.address = parsed->bytes;
  const unsigned width = isV4Mapped(n.address) ? 32 : 128;
  const unsigned bits = bits_text.empty()
                            ? width
                            : static_cast<unsigned>(std::strtoul(bits_text.c_str(), nullptr, 10));
  if (bits > width) return bad;
  n.bits = bits + (128 - width);
  // The address is the network's first: no bit set past the prefix.
  for (unsigned b = n.bits; b < 128; ++b)
    if (n.address[b / 8] & (0x80 >> (b % 8)))
      return failure{"bad --allow '" + text + "': the address has bits set past /" + bits_text};
  return n;
}

bool networkContains(const network& n, const ip_address& address) {
  const unsigned whole = n.bits / 8;
  if (std::memcmp(n.address.data(), address.data(), whole) != 0) return false;
  const unsigned rest = n.bits % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (n.address[whole] & mask) == (address[whole] & mask);
}

bool sender_filter::allows(const ip_address& address) const {
  if (only_named && named.count(address) == 0) return false;
  if (allow.empty()) return true;
  for (const network& n : allow)
    if (networkContains(n, address)) return true;
  return false;
}

}  // namespace camcast::recv
