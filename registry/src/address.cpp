#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "network.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

bool is_valid_ip(const std::string& address) {
  // inet_pton reads a C string: a zero byte would hide whatever follows it,
  // and the command text built later would be cut short there.
  if (address.find('\0') != std::string::npos) {
    return false;
  }
  in6_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 ||
         inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

std::string canonical_ip(const std::string& address) {
  if (address.find('\0') != std::string::npos) {
    return {};
  }
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    // inet_pton takes only four decimal parts without leading zeros, which
    // is the text inet_ntop would write back: the address is its own name.
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
    return {};
  }
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr ? text : std::string();
  }
  return inet_ntop(AF_INET6, &v6, text, sizeof text) != nullptr ? text : std::string();
}

std::string canonical_network(const std::string& text) {
  const std::optional<network> net = parse_network(text);
  return net ? net->text() : std::string();
}

}  // namespace vekdor
