#include "address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "vekdor/sentrel.hpp"

namespace vekdor::sshd_watch {

namespace {

// The IPv4 text carried by an IPv4-mapped IPv6 address, or nothing for any
// other text.
std::optional<std::string> mapped_ipv4(const std::string& text) {
  in6_addr ipv6{};
  if (inet_pton(AF_INET6, text.c_str(), &ipv6) != 1 || !IN6_IS_ADDR_V4MAPPED(&ipv6)) {
    return std::nullopt;
  }
  char ipv4[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &ipv6.s6_addr[12], ipv4, sizeof ipv4) == nullptr) {
    return std::nullopt;
  }
  return std::string(ipv4);
}

}  // namespace

std::optional<std::string> host_address(std::string_view text) {
  // inet_pton stops at a zero byte; such text is no address at all.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string address(text);
  if (std::optional<std::string> ipv4 = mapped_ipv4(address)) {
    address = *ipv4;
  }
  if (!vekdor::is_valid_ip(address)) {
    return std::nullopt;
  }
  return address;
}

}  // namespace vekdor::sshd_watch
