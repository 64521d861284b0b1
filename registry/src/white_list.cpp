#include "white_list.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

namespace vekdor {
namespace {

// An address as bits: IPv4 in `ipv4`, IPv6 in `high` and `low`. `mapped`:
// written as an IPv4-mapped IPv6 address, and held as its IPv4 address.
struct address_bits {
  bool is_ipv4 = false;
  bool mapped = false;
  std::uint32_t ipv4 = 0;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

std::uint64_t big_endian_64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = value << 8U | bytes[i];
  }
  return value;
}

std::uint32_t big_endian_32(const unsigned char* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return ntohl(value);
}

// The address `text` spells, as the address check reads it (inet_pton, no
// zero byte); nothing for any other text.
std::optional<address_bits> parse_address(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  address_bits bits;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    bits.is_ipv4 = true;
    bits.ipv4 = ntohl(v4.s_addr);
    return bits;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
    return std::nullopt;
  }
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    bits.is_ipv4 = true;
    bits.mapped = true;
    bits.ipv4 = big_endian_32(&v6.s6_addr[12]);
    return bits;
  }
  bits.high = big_endian_64(&v6.s6_addr[0]);
  bits.low = big_endian_64(&v6.s6_addr[8]);
  return bits;
}

// The prefix length `text` spells: decimal digits, no sign, blank or
// leading zero, at most 128; nothing otherwise.
std::optional<unsigned> parse_length(const std::string& text) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  unsigned length = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') {
      return std::nullopt;
    }
    length = length * 10 + static_cast<unsigned>(digit - '0');
  }
  return length <= 128 ? std::optional<unsigned>(length) : std::nullopt;
}

// The first `length` bits set, of 32 or of 64.
std::uint32_t mask_32(unsigned length) {
  return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
}
std::uint64_t mask_64(unsigned length) {
  return length == 0 ? 0 : length >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - length);
}

}  // namespace

std::size_t white_list::ipv6_hash::operator()(const ipv6_bits& bits) const {
  return std::hash<std::uint64_t>()(bits.high ^ (bits.low * 0x9E3779B97F4A7C15ULL));
}

template <typename Bits, typename Hash, std::size_t Width>
void white_list::networks<Bits, Hash, Width>::add(const Bits& network, unsigned length) {
  auto& set = by_length[length];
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
  const std::size_t slash = text.find('/');
  const std::optional<address_bits> address =
      parse_address(slash == std::string::npos ? text : text.substr(0, slash));
  if (!address) {
    return;
  }
  unsigned length = address->is_ipv4 && !address->mapped ? 32 : 128;
  if (slash != std::string::npos) {
    const std::optional<unsigned> written = parse_length(text.substr(slash + 1));
    if (!written || *written > length) {
      return;
    }
    length = *written;
  }
  if (address->mapped) {
    // Shorter than 96 bits, the prefix would cut into ::ffff, whose bits
    // are then set past its length: not a prefix.
    if (length < 96) {
      return;
    }
    length -= 96;
  }
  if (address->is_ipv4) {
    if ((address->ipv4 & ~mask_32(length)) != 0) {
      return;
    }
    ipv4_.add(address->ipv4, length);
    return;
  }
  const std::uint64_t high_mask = mask_64(length);
  const std::uint64_t low_mask = length > 64 ? mask_64(length - 64) : 0;
  if ((address->high & ~high_mask) != 0 || (address->low & ~low_mask) != 0) {
    return;
  }
  ipv6_.add(ipv6_bits{address->high, address->low}, length);
}

bool white_list::contains(const std::string& address) const {
  if (texts_.count(address) != 0) {
    return true;
  }
  if (ipv4_.lengths.empty() && ipv6_.lengths.empty()) {
    return false;
  }
  const std::optional<address_bits> bits = parse_address(address);
  if (!bits) {
    return false;
  }
  if (bits->is_ipv4) {
    for (const unsigned length : ipv4_.lengths) {
      if (ipv4_.by_length[length].count(bits->ipv4 & mask_32(length)) != 0) {
        return true;
      }
    }
    return false;
  }
  for (const unsigned length : ipv6_.lengths) {
    const ipv6_bits network{bits->high & mask_64(length),
                            length > 64 ? bits->low & mask_64(length - 64) : 0};
    if (ipv6_.by_length[length].count(network) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace vekdor
