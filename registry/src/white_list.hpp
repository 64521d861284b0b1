// The registry's whitelist: exact addresses, address prefixes and, for any
// other text, that text itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/network.hpp"

namespace vekdor {

// What add() accepts, and what contains() then answers:
//   - an address ("192.0.2.7", "2001:DB8::1", "::ffff:192.0.2.7"): that
//     address however it is written; an IPv4-mapped IPv6 address stands for
//     its IPv4 address;
//   - a prefix, address "/" length ("10.0.0.0/8", "2001:db8::/32",
//     "192.0.2.7/32", "::/0"): every address inside it. The length is
//     decimal without a sign, blanks or leading zeros, at most 32 for IPv4
//     and 128 for IPv6, and the address part must have no bit set past the
//     length ("10.0.0.1/8" is not a prefix). An IPv6 prefix inside
//     ::ffff:0:0/96 ("::ffff:10.0.0.0/104") is the IPv4 prefix it spells;
//     any other IPv6 prefix holds IPv6 addresses only, never mapped ones;
//   - any other text ("10.0.0.0/33", "/8", "10.0.0.0/08", " 10.0.0.1", ""):
//     that exact text, and nothing else.
// Every text added also matches itself exactly, as written. Nothing is
// refused and nothing throws but std::bad_alloc.
//
// contains() costs one hash probe for the text and, for an address, one per
// prefix length present in its family (at most 33 or 129), whatever the
// number of entries.
//
// Not thread-safe: the registry guards it with white_list_lock.
class white_list {
 public:
  void add(const std::string& text);
  bool contains(const std::string& address) const;
  // Whether any address of `net` is whitelisted (as contains() would say
  // for it): a prefix ban must cover none. Costs a probe per whitelisted
  // length up to net's, and a look at each entry of the longer lengths.
  bool overlaps(const network& net) const;

 private:
  // An IPv6 address or network as two 64-bit halves, high half first.
  struct ipv6_bits {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const ipv6_bits& other) const { return high == other.high && low == other.low; }
  };
  struct ipv6_hash {
    std::size_t operator()(const ipv6_bits& bits) const;
  };

  // Networks of one family, one set per prefix length, each network stored
  // with the bits past its length cleared; `lengths` lists the lengths
  // whose set is not empty, in ascending order.
  template <typename Bits, typename Hash, std::size_t Width>
  struct networks {
    std::array<std::unordered_set<Bits, Hash>, Width + 1> by_length;
    std::vector<unsigned> lengths;
    void add(const Bits& network, unsigned length);
  };

  std::unordered_set<std::string> texts_;
  networks<std::uint32_t, std::hash<std::uint32_t>, 32> ipv4_;
  networks<ipv6_bits, ipv6_hash, 128> ipv6_;
};

}  // namespace vekdor
