// The public address helpers, forwarding to the one parser (common/network.hpp).
#include <arpa/inet.h>

#include "common/network.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

bool is_valid_ip(const std::string& address) { return parse_address(address).has_value(); }

std::string canonical_ip(const std::string& address) { return canonical_address(address); }

std::string canonical_network(const std::string& text) {
  // The common case, fast (a restart names a million stored bans): an IPv4
  // address that inet_pton takes whole is in canonical form already, since
  // it takes four decimal parts without leading zeros and nothing else.
  in_addr ipv4{};
  if (text.size() <= 15 && text.find('\0') == std::string::npos &&
      ::inet_pton(AF_INET, text.c_str(), &ipv4) == 1) {
    return text;
  }
  const std::optional<network> net = parse_network(text);
  return net ? net->text() : std::string();
}

}  // namespace vekdor
