#include "address.hpp"

#include <arpa/inet.h>

#include "vekdor/sentrel.hpp"
#include "whole_number.hpp"

namespace vekdor::sshd_watch {

namespace {

// Longest text that can be an address with a scope: an IPv6 address (45),
// '%' and an interface name (IFNAMSIZ 16).
constexpr std::size_t longest_address = 62;

// What an interface name in a scope may hold.
constexpr std::string_view scope_chars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";

// Whether `address` (canonical text) has no bit set past the first `length`.
bool is_network(const std::string& address, std::uint32_t length) {
  unsigned char bytes[16] = {};
  const bool v4 = address.find(':') == std::string::npos;
  if (inet_pton(v4 ? AF_INET : AF_INET6, address.c_str(), bytes) != 1) {
    return false;
  }
  const std::uint32_t size = v4 ? 4 : 16;
  for (std::uint32_t bit = length; bit < size * 8; ++bit) {
    if ((bytes[bit / 8] & (0x80U >> (bit % 8))) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> host_address(std::string_view text) {
  if (text.empty() || text.size() > longest_address) {
    return std::nullopt;
  }
  const std::size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view scope = text.substr(percent + 1);
    if (scope.empty() || scope.size() > 15 ||
        scope.find_first_not_of(scope_chars) != std::string_view::npos ||
        text.find(':') == std::string_view::npos) {
      return std::nullopt;
    }
    text = text.substr(0, percent);
  }
  std::string address = vekdor::canonical_ip(std::string(text));
  if (address.empty()) {
    return std::nullopt;
  }
  return address;
}

// An address, or a prefix "ADDR/LEN" with LEN at most 32 (IPv4) or 128 and
// no address bit set past LEN, in canonical form.
std::optional<std::string> whitelist_entry(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) {
    return host_address(text);
  }
  const std::optional<std::string> address = host_address(std::string_view(text).substr(0, slash));
  if (!address || text.find('%') != std::string::npos) {
    return std::nullopt;
  }
  const std::uint32_t longest = address->find(':') == std::string::npos ? 32 : 128;
  const std::optional<std::uint32_t> length =
      whole_number(std::string_view(text).substr(slash + 1), longest);
  if (!length || !is_network(*address, *length)) {
    return std::nullopt;
  }
  return *address + '/' + std::to_string(*length);
}

}  // namespace vekdor::sshd_watch
