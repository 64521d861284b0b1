// An address or a prefix as bits: what the whitelist holds, what a ban
// covers and what a firewall rule names. The one parser of address text for
// every floor; the public helpers (is_valid_ip, canonical_ip,
// canonical_network) forward to it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vekdor {

// One IPv4 or IPv6 network: the bits of its first address (IPv4 in the low
// 32 bits of `low`) and its prefix length. A single address is a network of
// the family's full length (32 or 128).
struct network {
  bool ipv6 = false;
  std::uint64_t high = 0;  // IPv6: the first 64 bits; IPv4: 0
  std::uint64_t low = 0;   // IPv6: the last 64 bits; IPv4: the address
  unsigned length = 0;

  // 32 or 128.
  unsigned width() const { return ipv6 ? 128 : 32; }
  bool is_address() const { return length == width(); }
  // This network cut to `shorter` bits (REQUIRES: shorter <= length).
  network widened(unsigned shorter) const;
  // Whether `other` lies wholly inside this network (equal included).
  bool contains(const network& other) const;
  // The last address of this network, as a network of full length.
  network last() const;
  // The first address in network byte order: IPv4 in the first 4 bytes and
  // zeros after them, IPv6 in all 16.
  std::array<std::uint8_t, 16> bytes() const;
  // The network as the firewall names it: the inet_ntop text of its first
  // address, followed by "/" and the length unless it is a single address.
  std::string text() const;

  bool operator<(const network& other) const;
  bool operator==(const network& other) const {
    return ipv6 == other.ipv6 && high == other.high && low == other.low && length == other.length;
  }
};

// The network `text` spells, by the whitelist's rules: an address (an
// IPv4-mapped IPv6 address is its IPv4 address), or address "/" length with
// the length in decimal without sign, blank or leading zero, at most the
// family's width, and no address bit set past the length (a prefix inside
// ::ffff:0:0/96 is the IPv4 prefix it spells; one shorter than 96 that
// would cut into it is none). Nothing for any other text.
std::optional<network> parse_network(std::string_view text);

// The single address `text` spells, by parse_network's rules for an address
// (no "/" at all: "192.0.2.5/32" is a prefix, not an address). Nothing for
// any other text.
std::optional<network> parse_address(std::string_view text);

// parse_address's address as its canonical text (one spelling per address:
// inet_ntop's, an IPv4-mapped IPv6 address as its IPv4 address); empty for
// any text parse_address refuses.
std::string canonical_address(std::string_view text);

// Networks in order (family, first address, length): the registry's index
// of its banned prefixes.
struct prefix_set : std::set<network> {};

}  // namespace vekdor
