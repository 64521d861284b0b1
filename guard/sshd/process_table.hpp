// What the attempt counter keeps per sshd process, by the process's key: a
// flat table, since a flood looks one process up on nearly every line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace vekdor::sshd_watch {

// A map from nonzero 64-bit keys to `Value`s in one array of slots, open
// addressing with linear probing, at most half full: a look-up reads one
// slot, or a few beside it, and no node of its own. Keys are placed by a
// hash seeded per table, so that keys chosen to collide cannot be chosen in
// advance. A pointer or reference to a value stays valid until the next
// insert, erase or clear. Not thread-safe.
template <typename Value>
class process_table {
 public:
  process_table() : slots(fewest_slots) {
    std::random_device random;
    seed = (std::uint64_t{random()} << 32 | random()) | 1;
  }

  std::size_t size() const { return count; }

  // The value of `key` (REQUIRES: key != 0), or null.
  const Value* find(std::uint64_t key) const {
    const slot& found = slots[probe(key)];
    return found.key == 0 ? nullptr : &found.value;
  }

  // Starts fetching the slot where `key`'s search begins into the cache.
  void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots[home_of(key)]); }

  // The value of `key` (REQUIRES: key != 0), a Value{} made when it had none.
  Value& operator[](std::uint64_t key) {
    if ((count + 1) * 2 > slots.size()) {
      grow();
    }
    slot& found = slots[probe(key)];
    if (found.key == 0) {
      found.key = key;
      found.value = Value{};
      ++count;
    }
    return found.value;
  }

  // Drops `key`'s value; false when it had none.
  bool erase(std::uint64_t key) {
    std::size_t hole = probe(key);
    if (slots[hole].key == 0) {
      return false;
    }
    // Without tombstones: each later slot of the run moves back into the
    // hole unless its home lies after the hole.
    const std::size_t mask = slots.size() - 1;
    for (std::size_t next = (hole + 1) & mask; slots[next].key != 0; next = (next + 1) & mask) {
      const std::size_t home = home_of(slots[next].key);
      const bool stays =
          hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (!stays) {
        slots[hole] = std::move(slots[next]);
        hole = next;
      }
    }
    slots[hole] = slot{};
    --count;
    return true;
  }

  void clear() {
    slots.clear();
    slots.resize(fewest_slots);
    count = 0;
  }

 private:
  static constexpr std::size_t fewest_slots = 16;

  struct slot {
    std::uint64_t key = 0;  // 0: empty
    Value value{};
  };

  std::size_t home_of(std::uint64_t key) const {
    __extension__ using wide = unsigned __int128;
    const wide product = static_cast<wide>(key ^ (seed >> 1)) * seed;
    const auto mixed =
        static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    return static_cast<std::size_t>(mixed) & (slots.size() - 1);
  }

  // The slot that holds `key`, or the empty slot where it would go.
  std::size_t probe(std::uint64_t key) const {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = home_of(key);
    while (slots[at].key != 0 && slots[at].key != key) {
      at = (at + 1) & mask;
    }
    return at;
  }

  void grow() {
    std::vector<slot> old(slots.size() * 2);
    old.swap(slots);
    const std::size_t mask = slots.size() - 1;
    for (slot& each : old) {
      if (each.key != 0) {
        std::size_t at = home_of(each.key);
        while (slots[at].key != 0) {
          at = (at + 1) & mask;
        }
        slots[at] = std::move(each);
      }
    }
  }

  std::uint64_t seed = 1;   // odd
  std::vector<slot> slots;  // a power of two long, at most half full
  std::size_t count = 0;
};

}  // namespace vekdor::sshd_watch
