// Reading a rule's source address the way ufw reads it.
#pragma once

#include <optional>
#include <string>

namespace vekdor::testing::fakefw {

// An address as ufw stores and prints it.
struct address_form {
  std::string text;      // lower case, IPv6 compressed, host prefix dropped
  bool v6 = false;       // belongs to the IPv6 rule list
  bool changed = false;  // ufw warns "Rule changed after normalization"
};

// Reads `written` as ufw reads the text after "from": an IPv4 or IPv6
// address, optionally with a numeric prefix length. Returns nullopt where ufw
// answers "Bad source address", and also for a dotted netmask, which the
// stand-in does not imitate.
std::optional<address_form> read_address(const std::string& written);

}  // namespace vekdor::testing::fakefw
