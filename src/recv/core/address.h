#pragma once

// A sender's or camera's address: the one type the receiver keys senders,
// TCP peers and cameras by, with its parse, its text and its camera id.
//
// An address is 16 bytes, IPv6, with IPv4 in its IPv4-mapped form
// (::ffff:a.b.c.d), so that an IPv4 sender seen on a dual-stack socket and
// one named on the command line are the same address.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace camcast::recv {

using ip_address = std::array<uint8_t, 16>;

struct parsed_address {
  ip_address bytes{};
  // Normalised for a socket to bind or a URL to show: "127.0.0.1", "::1",
  // "fe80::1%eth0" (a zone is kept here, not in the bytes).
  std::string text;
};

// "127.0.0.1", "::1" or "[::1]", an IPv6 address maybe with its zone
// ("fe80::1%eth0"); nullopt when it is no address.
std::optional<parsed_address> parseAddress(std::string_view text);

// The address of a socket's peer or endpoint.
ip_address addressOf(const boost::asio::ip::address& a);

// Whether a is an IPv4 address (IPv4-mapped).
bool isV4Mapped(const ip_address& a);

// "127.0.0.2" for IPv4, "::1" for the rest.
std::string addressText(const ip_address& a);

// The id of a camera at this address (and port, when cameras are told apart
// by the port they send to; 0: not) that has no name: see recv/core/cameras.h.
std::string cameraIdOf(const ip_address& a, uint16_t port = 0);

}  // namespace camcast::recv
