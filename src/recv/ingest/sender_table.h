#pragma once

// Who gets a sender slot, and whom to forget to make room.
//
// A peer can open TCP connections and forge UDP source addresses at little
// cost, so a full table must never cost a sender that is delivering whole
// images. Slots come in two pools, UDP senders and TCP connections, each
// with a bound of its own, and TCP connections from one source address have
// a bound too. When a pool is full, the one to forget is chosen in this order:
//   1. the sender idle the longest among those that never completed an image;
//   2. the sender idle the longest among those that did, but have been idle
//      for at least `stale` (no longer delivering);
//   3. nobody: the newcomer is refused.
// Every operation costs O(log n) in the table size (the key lookup), not a
// scan of the table: each pool and class keeps its members in order of
// activity, most recently active last.
//
// Reserved addresses (the named cameras') have slots of their own, outside
// both pools: their senders are never counted against the pools' bounds nor
// forgotten for a newcomer from elsewhere, so no crowd can shut them out.
// Their TCP connections are still bounded per address, as anyone's.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "recv/core/address.h"

namespace camcast::recv {

// No defaults here: the receiver's are those of reassembly_limits, which
// makes these (senderTableLimits in recv/ingest/reassembly.h).
struct sender_table_limits {
  size_t max_udp = 0;              // UDP senders (source addresses); 0 is taken as 1
  size_t max_tcp = 0;              // TCP connections; 0 is taken as 1
  size_t max_tcp_per_address = 0;  // TCP connections from one source address; 0: no bound
  std::chrono::steady_clock::duration stale{};
  std::set<std::array<uint8_t, 16>> reserved{};  // addresses with slots of their own
};

enum class slot_pool { udp, tcp };

template <class Key>
class sender_table {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using address_bytes = ip_address;

  enum class outcome {
    known,     // already in the table
    admitted,  // a new slot (maybe after forgetting others, see admit)
    refused,   // no room that may be taken
  };

  explicit sender_table(sender_table_limits limits = {}) : limits_(limits) {}

  const sender_table_limits& limits() const { return limits_; }
  void setLimits(const sender_table_limits& limits) { limits_ = limits; }

  // Finds or admits key. The keys forgotten to make room are appended to
  // forgotten: the caller ends those senders (and closes their connections).
  outcome admit(const Key& key, slot_pool pool, const address_bytes& address, time_point now,
                std::vector<Key>& forgotten) {
    if (entries_.count(key) != 0) return outcome::known;
    if (pool == slot_pool::tcp && limits_.max_tcp_per_address > 0) {
      auto a = by_address_.find(address);
      if (a != by_address_.end() && a->second.size() >= limits_.max_tcp_per_address) {
        std::optional<Key> victim = victimAmong(a->second, now);
        if (!victim) return outcome::refused;
        forgotten.push_back(*victim);
        remove(*victim);
      }
    }
    const bool reserved = limits_.reserved.count(address) != 0;
    const size_t cap =
        std::max<size_t>(pool == slot_pool::udp ? limits_.max_udp : limits_.max_tcp, 1);
    while (!reserved && count(pool) >= cap) {
      std::optional<Key> victim = victimIn(pool, now);
      if (!victim) return outcome::refused;
      forgotten.push_back(*victim);
      remove(*victim);
    }
    entry e;
    e.pool = pool;
    e.reserved = reserved;
    e.address = address;
    e.last = now;
    auto& order = listOf(e, false);
    e.place = order.insert(order.end(), key);
    entries_.emplace(key, e);
    if (pool == slot_pool::tcp) by_address_[address].push_back(key);
    return outcome::admitted;
  }

  // Activity: a datagram, or a complete TCP record.
  void touch(const Key& key, time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.gone) return;
    it->second.last = now;
    auto& order = listOf(it->second, it->second.delivered);
    order.splice(order.end(), order, it->second.place);
  }

  // A whole image came from key: from now on it is forgotten only when stale.
  void delivered(const Key& key, time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.gone) return;
    entry& e = it->second;
    auto& from = listOf(e, e.delivered);
    auto& to = listOf(e, true);
    to.splice(to.end(), from, e.place);
    e.delivered = true;
    e.last = now;
  }

  // A TCP connection closed: its sender is kept for its statistics only. It
  // no longer counts against its address, and it is the first to be forgotten.
  void disconnected(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    entry& e = it->second;
    forgetAddress(key, e);
    auto& from = listOf(e, e.delivered);
    auto& to = listOf(e, false);
    to.splice(to.begin(), from, e.place);
    e.delivered = false;
    e.gone = true;
  }

  void remove(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    entry& e = it->second;
    listOf(e, e.delivered).erase(e.place);
    forgetAddress(key, e);
    entries_.erase(it);
  }

  bool contains(const Key& key) const { return entries_.count(key) != 0; }
  size_t size() const { return entries_.size(); }
  // The members of a pool; the reserved addresses' senders are not among them.
  size_t count(slot_pool pool) const { return list(pool, false).size() + list(pool, true).size(); }
  size_t reservedCount() const { return reserved_[0].size() + reserved_[1].size(); }
  size_t connectionsFrom(const address_bytes& address) const {
    auto a = by_address_.find(address);
    return a == by_address_.end() ? 0 : a->second.size();
  }

  // The limit most recently active members of both pools, most recent first.
  std::vector<Key> mostRecent(size_t limit) const {
    std::vector<Key> out;
    using rit = typename std::list<Key>::const_reverse_iterator;
    std::array<std::pair<rit, rit>, 6> lists{{{udp_[0].rbegin(), udp_[0].rend()},
                                              {udp_[1].rbegin(), udp_[1].rend()},
                                              {tcp_[0].rbegin(), tcp_[0].rend()},
                                              {tcp_[1].rbegin(), tcp_[1].rend()},
                                              {reserved_[0].rbegin(), reserved_[0].rend()},
                                              {reserved_[1].rbegin(), reserved_[1].rend()}}};
    while (out.size() < limit) {
      int best = -1;
      for (int k = 0; k < 6; ++k) {
        if (lists[k].first == lists[k].second) continue;
        if (best < 0 || entries_.at(*lists[k].first).last > entries_.at(*lists[best].first).last)
          best = k;
      }
      if (best < 0) break;
      out.push_back(*lists[best].first++);
    }
    return out;
  }

 private:
  struct entry {
    slot_pool pool = slot_pool::udp;
    bool delivered = false;
    bool reserved = false;  // of a reserved address: in reserved_, not in its pool
    bool gone = false;      // a closed TCP connection
    address_bytes address{};
    time_point last{};
    typename std::list<Key>::iterator place;
  };

  std::list<Key>& list(slot_pool pool, bool delivered) {
    return (pool == slot_pool::udp ? udp_ : tcp_)[delivered ? 1 : 0];
  }
  const std::list<Key>& list(slot_pool pool, bool delivered) const {
    return (pool == slot_pool::udp ? udp_ : tcp_)[delivered ? 1 : 0];
  }
  // The list an entry is kept in.
  std::list<Key>& listOf(const entry& e, bool delivered) {
    return e.reserved ? reserved_[delivered ? 1 : 0] : list(e.pool, delivered);
  }

  void forgetAddress(const Key& key, entry& e) {
    if (e.pool != slot_pool::tcp || e.gone) return;
    auto a = by_address_.find(e.address);
    if (a == by_address_.end()) return;
    std::erase(a->second, key);
    if (a->second.empty()) by_address_.erase(a);
  }

  std::optional<Key> victimIn(slot_pool pool, time_point now) const {
    const auto& never = list(pool, false);
    if (!never.empty()) return never.front();
    const auto& done = list(pool, true);
    if (!done.empty() && now - entries_.at(done.front()).last >= limits_.stale) return done.front();
    return std::nullopt;
  }

  // The same choice among one address's connections (a handful at most).
  std::optional<Key> victimAmong(const std::vector<Key>& keys, time_point now) const {
    const Key* best = nullptr;
    for (const Key& k : keys) {
      const entry& e = entries_.at(k);
      if (e.delivered && now - e.last < limits_.stale) continue;
      if (!best) {
        best = &k;
        continue;
      }
      const entry& b = entries_.at(*best);
      if (e.delivered != b.delivered ? !e.delivered : e.last < b.last) best = &k;
    }
    if (!best) return std::nullopt;
    return *best;
  }

  sender_table_limits limits_;
  std::map<Key, entry> entries_;
  std::array<std::list<Key>, 2> udp_;  // [0] never delivered, [1] delivered; by activity
  std::array<std::list<Key>, 2> tcp_;
  std::array<std::list<Key>, 2> reserved_;  // both transports; never searched for a victim
  std::map<address_bytes, std::vector<Key>> by_address_;
};

}  // namespace camcast::recv
