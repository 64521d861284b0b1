#include "common/network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <tuple>

namespace vekdor {
namespace {

std::uint64_t big_endian_64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = value << 8U | bytes[i];
  }
  return value;
}

// The first `length` bits of 64 set.
std::uint64_t mask_64(unsigned length) {
  return length == 0 ? 0 : length >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - length);
}

// The masks of a network's two halves.
void masks(const network& net, unsigned length, std::uint64_t& high, std::uint64_t& low) {
  if (!net.ipv6) {
    high = 0;
    low = length == 0 ? 0 : (~std::uint64_t{0} << (32 - length)) & 0xffffffffULL;
    return;
  }
  high = mask_64(length);
  low = length > 64 ? mask_64(length - 64) : 0;
}

// The prefix length `text` spells: decimal digits, no sign, blank or
// leading zero, at most 128; nothing otherwise.
std::optional<unsigned> parse_length(std::string_view text) {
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

// The IPv4 address `text` spells by inet_pton's rules for AF_INET: four
// decimal parts of at most 255 between three dots, no leading zero, nothing
// else. Read here rather than through inet_pton, which needs a terminated
// copy and is most of what a flood of failures spends on an address.
bool read_ipv4(std::string_view text, std::uint32_t& value) {
  std::uint32_t address = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') {
        return false;
      }
      ++at;
    }
    const std::size_t first = at;
    unsigned number = 0;
    while (at < text.size() && at - first < 3 && text[at] >= '0' && text[at] <= '9') {
      number = number * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - first;
    if (digits == 0 || number > 255 || (digits > 1 && text[first] == '0') ||
        (at < text.size() && text[at] >= '0' && text[at] <= '9')) {
      return false;
    }
    address = address << 8U | number;
  }
  if (at != text.size()) {
    return false;
  }
  value = address;
  return true;
}

}  // namespace

network network::widened(unsigned shorter) const {
  network wide = *this;
  std::uint64_t high_mask = 0;
  std::uint64_t low_mask = 0;
  masks(*this, shorter, high_mask, low_mask);
  wide.high &= high_mask;
  wide.low &= low_mask;
  wide.length = shorter;
  return wide;
}

bool network::contains(const network& other) const {
  return other.ipv6 == ipv6 && other.length >= length && other.widened(length) == *this;
}

network network::last() const {
  std::uint64_t high_mask = 0;
  std::uint64_t low_mask = 0;
  masks(*this, length, high_mask, low_mask);
  network end = *this;
  end.high |= ipv6 ? ~high_mask : 0;
  end.low |= ipv6 ? ~low_mask : ~low_mask & 0xffffffffULL;
  end.length = width();
  return end;
}

std::array<std::uint8_t, 16> network::bytes() const {
  std::array<std::uint8_t, 16> key{};
  if (ipv6) {
    for (int i = 0; i < 8; ++i) {
      key[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
      key[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
  } else {
    for (int i = 0; i < 4; ++i) {
      key[i] = static_cast<std::uint8_t>(low >> (24 - 8 * i));
    }
  }
  return key;
}

std::string network::text() const {
  std::string name;
  if (ipv6) {
    char buffer[INET6_ADDRSTRLEN] = {};
    const std::array<std::uint8_t, 16> key = bytes();
    inet_ntop(AF_INET6, key.data(), buffer, sizeof buffer);
    name = buffer;
  } else {
    // inet_ntop's dotted quad, written here: it formats through sprintf,
    // which a flood of failures would pay for every address.
    char buffer[INET_ADDRSTRLEN];
    char* end = buffer;
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto part = static_cast<unsigned>(low >> static_cast<unsigned>(shift)) & 0xffU;
      if (part >= 100) {
        *end++ = static_cast<char>('0' + part / 100);
      }
      if (part >= 10) {
        *end++ = static_cast<char>('0' + part / 10 % 10);
      }
      *end++ = static_cast<char>('0' + part % 10);
      if (shift != 0) {
        *end++ = '.';
      }
    }
    name.assign(buffer, end);
  }
  if (!is_address()) {
    name.append("/").append(std::to_string(length));
  }
  return name;
}

bool network::operator<(const network& other) const {
  return std::tie(ipv6, high, low, length) <
         std::tie(other.ipv6, other.high, other.low, other.length);
}

std::optional<network> parse_network(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  network net;
  bool mapped = false;
  std::uint32_t v4 = 0;
  if (read_ipv4(address, v4)) {
    net.low = v4;
  } else {
    // No IPv6 text is longer than INET6_ADDRSTRLEN - 1 bytes, which inet_pton
    // would refuse too.
    char terminated[INET6_ADDRSTRLEN];
    in6_addr v6{};
    if (address.size() >= sizeof terminated) {
      return std::nullopt;
    }
    std::memcpy(terminated, address.data(), address.size());
    terminated[address.size()] = '\0';
    if (inet_pton(AF_INET6, terminated, &v6) != 1) {
      return std::nullopt;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      mapped = true;
      std::uint32_t value = 0;
      std::memcpy(&value, &v6.s6_addr[12], sizeof value);
      net.low = ntohl(value);
    } else {
      net.ipv6 = true;
      net.high = big_endian_64(&v6.s6_addr[0]);
      net.low = big_endian_64(&v6.s6_addr[8]);
    }
  }
  unsigned length = net.ipv6 || mapped ? 128 : 32;
  if (slash != std::string_view::npos) {
    const std::optional<unsigned> written = parse_length(text.substr(slash + 1));
    if (!written || *written > length) {
      return std::nullopt;
    }
    length = *written;
  }
  if (mapped) {
    if (length < 96) {  // it would cut into ::ffff, whose bits are set past it
      return std::nullopt;
    }
    length -= 96;
  }
  net.length = net.width();
  const network cut = net.widened(length);
  if (cut.high != net.high || cut.low != net.low) {
    return std::nullopt;  // host bits set past the length: not a prefix
  }
  return cut;
}

std::optional<network> parse_address(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return parse_network(text);
}

std::string canonical_address(std::string_view text) {
  std::uint32_t v4 = 0;
  if (read_ipv4(text, v4)) {
    // Four decimal parts without leading zeros are the text inet_ntop
    // would write back: the address is its own name.
    return std::string(text);
  }
  const std::optional<network> net = parse_address(text);
  return net ? net->text() : std::string();
}

}  // namespace vekdor
