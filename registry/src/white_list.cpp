/*
 * Tells whether an address or network touches a listed entry. Each added text is kept verbatim
 * and, if it parses, also filed by family and prefix length; lookups try the text first, then
 * probe the lengths in use.
 */
#include "white_list.hpp"

#include <optional>

namespace vekdor {

std::size_t white_list::ipv6_hash::operator()(const ipv6_bits& bits) const {
  // Multiplying one half keeps equal halves from cancelling to 0, as they would under a plain xor.
  return std::hash<std::uint64_t>()(bits.high ^ (bits.low * 0x9E3779B97F4A7C15ULL));
}

template <typename Bits, typename Hash, std::size_t Width>
void white_list::networks<Bits, Hash, Width>::add(const Bits& network, unsigned length) {
  auto& set = by_length[length];
  // An empty set means its length is not listed yet, so no length is entered twice.
  if (set.empty()) {
    auto at = lengths.begin();
    while (at != lengths.end() && *at < length) {
      ++at;
    }
    lengths.insert(at, length);
  }
  set.insert(network);
}

void white_list::add(const std::string& text) {
  texts_.insert(text);
  const std::optional<network> net = parse_network(text);
  if (!net) {
    return;
  }
  if (net->ipv6) {
    ipv6_.add(ipv6_bits{net->high, net->low}, net->length);
  } else {
    ipv4_.add(static_cast<std::uint32_t>(net->low), net->length);
  }
}

bool white_list::overlaps(const network& net) const {
  if (net.ipv6) {
    for (const unsigned length : ipv6_.lengths) {
      if (length <= net.length) {
        const network wide = net.widened(length);
        if (ipv6_.by_length[length].count(ipv6_bits{wide.high, wide.low}) != 0) {
          return true;
        }
        continue;
      }
      for (const ipv6_bits& entry : ipv6_.by_length[length]) {
        if (net.contains(network{true, entry.high, entry.low, length})) {
          return true;
        }
      }
    }
    return false;
  }
  for (const unsigned length : ipv4_.lengths) {
    if (length <= net.length) {
      if (ipv4_.by_length[length].count(static_cast<std::uint32_t>(net.widened(length).low)) != 0) {
        return true;
      }
      continue;
    }
    // A longer entry overlaps only if it lies inside net, which no single probe can tell.
    for (const std::uint32_t entry : ipv4_.by_length[length]) {
      if (net.contains(network{false, 0, entry, length})) {
        return true;
      }
    }
  }
  return false;
}

bool white_list::contains(const std::string& address) const {
  if (texts_.count(address) != 0) {
    return true;
  }
  if (ipv4_.lengths.empty() && ipv6_.lengths.empty()) {
    return false;
  }
  const std::optional<network> net = parse_network(address);
  if (!net || !net->is_address()) {
    return false;
  }
  return overlaps(*net);
}

}  // namespace vekdor
