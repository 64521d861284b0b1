// The registry's failure counters by address: one flat table, sized for a
// flood in which every failure is a new address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vekdor/sentrel.hpp"

namespace vekdor::detail {

// An address in 16 bytes, as common/network.hpp's network holds its bits:
// IPv6 as it stands, IPv4 in its ::ffff:0:0/96 form. parse_address reads an
// address inside ::ffff:0:0/96 as IPv4, so the two families cannot meet on
// one key.
struct address_key {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const address_key& other) const { return high == other.high && low == other.low; }
};

// The key of `name`, an address by parse_address's rules; nullopt for any
// other text. Thread-safe.
std::optional<address_key> key_of(const std::string& name);

// canonical_ip's text for `key`. Thread-safe.
std::string text_of(const address_key& key);

// Counters by address_key. The counters lie side by side in one array (no
// allocation per counter, a walk over all is a walk over memory), found
// through an index of open-addressed slots that each hold a counter's place
// and part of its hash, so that looking up an address that has no counter
// touches one slot and no counter. The hash is seeded per table, so that
// addresses chosen to collide cannot be chosen in advance.
//
// A pointer returned by find or add stays valid until the next add, erase,
// erase_if or keep_newest. Not thread-safe: the registry holds fail_lock.
class failure_table {
 public:
  failure_table();

  std::size_t size() const { return entries.size(); }

  // The counter of `key`, or null.
  _fail* find(const address_key& key);

  // Starts fetching the index slot where the search for `key` begins into
  // the cache, for a caller that knows the next keys; changes nothing.
  void prefetch(const address_key& key) const;

  // The counter of `key`, made from `initial` when it had none; second says
  // whether it was made.
  std::pair<_fail*, bool> add(const address_key& key, const _fail& initial);

  // Drops the counter of `key`; false when it had none.
  bool erase(const address_key& key);

  // Drops every counter for which `drop(counter)` is true.
  template <typename predicate>
  void erase_if(predicate drop);

  // Keeps the `keep` counters whose windows opened last and drops the rest.
  void keep_newest(std::size_t keep);

  // Calls `visit(key, counter)` for each counter, in no particular order.
  template <typename visitor>
  void for_each(visitor visit) const;

 private:
  struct entry {
    address_key key;
    _fail counter;
  };
  // 0: empty; else the entry's place plus one, beside the top half of its hash.
  struct slot {
    std::uint32_t place = 0;
    std::uint32_t tag = 0;
  };

  std::uint64_t hash(const address_key& key) const;
  // The slot that holds `key`, or the empty slot where it would go.
  std::size_t probe(const address_key& key, std::uint64_t hashed) const;
  void remove_slot(std::size_t at);
  // Places every counter anew in an index of at least `slot_count` slots.
  void rebuild_index(std::size_t slot_count);

  std::uint64_t seed[2];
  std::vector<entry> entries;
  std::vector<slot> index;  // a power of two long, at most half full
};

template <typename predicate>
void failure_table::erase_if(predicate drop) {
  const std::size_t before = entries.size();
  std::size_t kept = 0;
  for (std::size_t at = 0; at < before; ++at) {
    if (!drop(entries[at].counter)) {
      if (kept != at) {
        entries[kept] = entries[at];
      }
      ++kept;
    }
  }
  if (kept != before) {
    entries.resize(kept);
    rebuild_index(0);
  }
}

template <typename visitor>
void failure_table::for_each(visitor visit) const {
  for (const entry& each : entries) {
    visit(each.key, each.counter);
  }
}

}  // namespace vekdor::detail
