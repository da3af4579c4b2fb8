#pragma once

// Who may send at all: --allow networks and --only-named. Checked for every
// datagram and every accepted connection before anything is kept for its
// sender, so that a stranger costs no slot, no camera and no line of output.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "recv/core/address.h"
#include "recv/core/result.h"

namespace camcast::recv {

struct network {
  ip_address address{};  // its host bits are 0
  unsigned bits = 128;   // of the 128 (an IPv4 network: 96 + its own)
  std::string text;      // as given
};

// "10.0.0.0/24", "fd00::/64", "[fd00::]/64", or one address ("10.0.0.2").
// Fails with a one-line message, also when bits are set past the prefix.
result<network> parseNetwork(const std::string& text);

bool networkContains(const network& n, const ip_address& address);

struct sender_filter {
  std::vector<network> allow;  // empty: any network
  bool only_named = false;
  std::set<ip_address> named;  // the --name addresses

  bool active() const { return only_named || !allow.empty(); }
  // Whether a sender from address may be taken.
  bool allows(const ip_address& address) const;
};

}  // namespace camcast::recv
