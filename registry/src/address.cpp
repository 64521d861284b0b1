// The public address helpers, forwarding to the one parser (common/network.hpp).
#include "common/network.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

bool is_valid_ip(const std::string& address) { return parse_address(address).has_value(); }

std::string canonical_ip(const std::string& address) { return canonical_address(address); }

std::string canonical_network(const std::string& text) {
  const std::optional<network> net = parse_network(text);
  return net ? net->text() : std::string();
}

}  // namespace vekdor
