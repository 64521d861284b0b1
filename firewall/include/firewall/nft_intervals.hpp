// How a prefix is an interval of the kernel's interval set: the elements it
// is sent as, the elements read back paired into prefixes again, and the
// backend's record of the prefixes its sets hold.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "firewall/nft_netlink.hpp"

namespace vekdor::firewall {

using element_key = std::array<std::uint8_t, 16>;

// The end element of `prefix` (form prefix): the first address past its
// last one, in `end`. False when the prefix reaches the top of its family's
// space (255.255.255.0/24, 0.0.0.0/0, ffff::/16): the kernel then holds its
// start alone.
bool interval_end(const kernel_element& prefix, element_key& end);

// The last address `element` covers: an address itself, a prefix's last
// address (a start piece read back: its key).
element_key last_address(const kernel_element& element);

// One element of an interval set as the kernel lists it.
struct interval_edge {
  element_key key{};
  bool end = false;  // flagged NFT_SET_ELEM_INTERVAL_END
  std::uint64_t timeout_ms = 0;
};

// Appends to `elements` the intervals that `edges` (every element of one
// family's interval set, in any order: the kernel lists them from the
// highest key down, a start before an end of the same key) make. Each start
// is paired with the end element that follows it in key order; a start
// that no end follows reaches the top of the space when it is the set's
// highest element. An interval that is a prefix becomes one prefix element
// with the start's timeout; any other becomes a start piece and, where it
// has one, an end piece. An end that follows no start is left out: it is
// the end of an interval whose start has expired (the kernel lists it until
// it collects both), or the end nft puts at the bottom of the space (0.0.0.0,
// ::) on its first addition to a set; neither covers an address.
void read_intervals(std::vector<interval_edge> edges, bool ipv6,
                    std::vector<kernel_element>& elements);

// The prefixes the backend's interval sets hold, as far as it knows:
// filled by a reconcile or a reading of the sets, and changed with each
// transaction that succeeded. A change is noted as it is planned and
// undone (undo) when its transaction fails. Not thread-safe: the backend's
// caller serialises its calls.
class interval_index {
 public:
  // Replaces the record with the prefixes among `elements`.
  void assign(const std::vector<kernel_element>& elements);
  bool known() const { return known_; }
  // Forgets the record: the next call that needs it reads the sets.
  void forget();

  bool holds(const kernel_element& prefix) const { return prefixes_.count(prefix) != 0; }
  // A prefix of the record that shares an address with `prefix`, or null
  // (for a prefix that reaches the top of the space: any prefix above its
  // start).
  const kernel_element* overlapping(const kernel_element& prefix) const;

  // Notes `prefix` added (`added`) or removed, for undo.
  void note(const kernel_element& prefix, bool added);
  // Takes back every change noted since the last settle, newest first.
  void undo();
  // Keeps the changes noted so far.
  void settle() { journal_.clear(); }

 private:
  std::set<kernel_element> prefixes_;
  std::vector<std::pair<kernel_element, bool>> journal_;
  bool known_ = false;
};

}  // namespace vekdor::firewall
