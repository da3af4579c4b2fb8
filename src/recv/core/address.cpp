/*
 * Turns address text and socket addresses into one 16-byte key, and that key back into display
 * text and camera ids. IPv4 goes in through its mapped IPv6 form, so both families compare as
 * plain bytes.
 */
#include "recv/core/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace camcast::recv {

std::optional<parsed_address> parseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return parsed_address{addressOf(a), a.to_string()};
}

ip_address addressOf(const boost::asio::ip::address& a) {
  if (a.is_v4())
    return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

bool isV4Mapped(const ip_address& a) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.data(), prefix, sizeof prefix) == 0;
}

std::string addressText(const ip_address& a) {
  char buf[INET6_ADDRSTRLEN];
  if (isV4Mapped(a)) {
    // The IPv4 address is the last four bytes, behind the 12-byte prefix.
    inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  }
  return buf;
}

std::string cameraIdOf(const ip_address& a, uint16_t port) {
  std::string text = addressText(a);
  if (!isV4Mapped(a)) {
    std::replace(text.begin(), text.end(), ':', '-');
    text = "ip6-" + text;
  }
  return port == 0 ? text : text + "_" + std::to_string(port);
}

}  // namespace camcast::recv
