/*
 * Keeps counters in a dense array and finds them through a separate index of hashed slots. A key's
 * seeded hash is folded to a 32-bit tag; its low bits choose the slot where probe starts, and the
 * slot's place leads to the counter. Whatever moves a counter must therefore correct its slot:
 * erase mends the one slot, while keep_newest reorders so much that it rebuilds the index. The
 * probing loops end only because the index keeps empty slots, which add ensures by growing it
 * first.
 */
#include "failure_table.hpp"

#include <algorithm>
#include <random>

#include "common/network.hpp"

namespace vekdor::detail {

namespace {

constexpr std::size_t fewest_slots = 16;

// The bits above an IPv4 address in its ::ffff:0:0/96 form.
constexpr std::uint64_t ipv4_mapped = std::uint64_t{0xffff} << 32;

// The slots an index needs for `entries` counters: a power of two, at
// least twice as many.
std::size_t slots_for(std::size_t entries) {
  // Doubling from a power of two keeps it one, so that size - 1 works as a mask: 9 entries need 18
  // slots and get 32.
  std::size_t slots = fewest_slots;
  while (slots < entries * 2) {
    slots *= 2;
  }
  return slots;
}

// Both halves of the 128-bit product, folded.
std::uint64_t folded_product(std::uint64_t a, std::uint64_t b) {
  __extension__ using wide = unsigned __int128;
  const wide product = static_cast<wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Mixes both halves of the hash into the tag, which is stored in the slot, so that remove_slot can
// find a slot's home without hashing its key again.
std::uint32_t tag_of(std::uint64_t hashed) {
  return static_cast<std::uint32_t>(hashed ^ (hashed >> 32));
}

}  // namespace

std::optional<address_key> key_of(const std::string& name) {
  const std::optional<network> net = parse_address(name);
  if (!net) {
    return std::nullopt;
  }
  if (net->ipv6) {
    return address_key{net->high, net->low};
  }
  return address_key{0, ipv4_mapped | net->low};
}

std::string text_of(const address_key& key) {
  if (key.high == 0 && (key.low & ~std::uint64_t{0xffffffff}) == ipv4_mapped) {
    return network{false, 0, key.low & 0xffffffff, 32}.text();
  }
  return network{true, key.high, key.low, 128}.text();
}

failure_table::failure_table() : index(fewest_slots) {
  std::random_device random;
  for (std::uint64_t& half : seed) {
    half = (std::uint64_t{random()} << 32) ^ random();
  }
}

std::uint64_t failure_table::hash(const address_key& key) const {
  const std::uint64_t mixed =
      folded_product(key.low ^ seed[0], key.high ^ seed[1] ^ 0x9e3779b97f4a7c15U);
  return folded_product(mixed ^ seed[1], 0xbf58476d1ce4e5b9U);
}

std::size_t failure_table::probe(const address_key& key, std::uint64_t hashed) const {
  const std::size_t mask = index.size() - 1;
  const std::uint32_t tag = tag_of(hashed);
  for (std::size_t at = tag & mask;; at = (at + 1) & mask) {
    const slot& here = index[at];
    // The tag is compared first, so a counter's memory is read only when the tags agree; the key
    // then settles whether two addresses merely share a tag.
    if (here.place == 0 || (here.tag == tag && entries[here.place - 1].key == key)) {
      return at;
    }
  }
}

void failure_table::prefetch(const address_key& key) const {
  __builtin_prefetch(&index[tag_of(hash(key)) & (index.size() - 1)]);
}

_fail* failure_table::find(const address_key& key) {
  const slot& found = index[probe(key, hash(key))];
  return found.place == 0 ? nullptr : &entries[found.place - 1].counter;
}

std::pair<_fail*, bool> failure_table::add(const address_key& key, const _fail& initial) {
  // Must come before the probe, because a rebuild moves the slots. With 16 slots the ninth counter
  // asks for 18, so the index doubles to 32.
  if ((entries.size() + 1) * 2 > index.size()) {
    rebuild_index(index.size() * 2);
  }
  const std::uint64_t hashed = hash(key);
  slot& found = index[probe(key, hashed)];
  if (found.place != 0) {
    return {&entries[found.place - 1].counter, false};
  }
  // Appended before the slot is written: if push_back throws, the index does not point at a
  // counter that is missing. The size after it is the new place plus one.
  entries.push_back(entry{key, initial});
  found = slot{static_cast<std::uint32_t>(entries.size()), tag_of(hashed)};
  return {&entries.back().counter, true};
}

bool failure_table::erase(const address_key& key) {
  const std::size_t at = probe(key, hash(key));
  if (index[at].place == 0) {
    return false;
  }
  const std::size_t place = index[at].place - 1;
  remove_slot(at);
  const std::size_t last = entries.size() - 1;
  if (place != last) {
    // The last counter fills the gap, and its slot says so.
    const address_key& moved = entries[last].key;
    // Probed only after remove_slot, which may have shifted this very slot, and while the last
    // entry still exists for probe to compare its key.
    index[probe(moved, hash(moved))].place = static_cast<std::uint32_t>(place + 1);
    entries[place] = entries[last];
  }
  entries.pop_back();
  return true;
}

void failure_table::remove_slot(std::size_t at) {
  // Linear probing without tombstones: each later slot of the run moves
  // back into the hole unless its home lies after the hole.
  const std::size_t mask = index.size() - 1;
  std::size_t hole = at;
  for (std::size_t next = (at + 1) & mask; index[next].place != 0; next = (next + 1) & mask) {
    const std::size_t home = index[next].tag & mask;
    // The second form handles a run that wraps round the end. With 16 slots, hole 14 and next 1, a
    // home of 15 stays, since its search never crosses the hole, but a home of 14 moves back.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (!stays) {
      index[hole] = index[next];
      hole = next;
    }
  }
  index[hole] = slot{};
}

void failure_table::keep_newest(std::size_t keep) {
  if (entries.size() <= keep) {
    return;
  }
  const auto first_dropped = entries.begin() + static_cast<std::ptrdiff_t>(keep);
  // Only splits newest from oldest without sorting either side; among equal first_fail times at
  // the boundary, which ones stay is unspecified.
  std::nth_element(
      entries.begin(), first_dropped, entries.end(),
      [](const entry& a, const entry& b) { return a.counter.first_fail > b.counter.first_fail; });
  entries.erase(first_dropped, entries.end());
  // Zero leaves the size to slots_for, so the index can shrink with the table.
  rebuild_index(0);
}

void failure_table::rebuild_index(std::size_t slot_count) {
  if (entries.capacity() > fewest_slots && entries.size() < entries.capacity() / 4) {
    entries.shrink_to_fit();  // a flood has passed
  }
  index.assign(std::max(slot_count, slots_for(entries.size())), slot{});
  const std::size_t mask = index.size() - 1;
  for (std::size_t place = 0; place < entries.size(); ++place) {
    const std::uint32_t tag = tag_of(hash(entries[place].key));
    std::size_t at = tag & mask;
    // Needs no key comparison: the entries hold distinct keys, so the first empty slot is right.
    while (index[at].place != 0) {
      at = (at + 1) & mask;
    }
    index[at] = slot{static_cast<std::uint32_t>(place + 1), tag};
  }
}

}  // namespace vekdor::detail
