// The ufw command texts and the answers that count as success.
#pragma once

#include <string>

namespace vekdor::firewall {

// The address as a rule must name it: an IPv4-mapped IPv6 address
// ("::ffff:192.0.2.5") becomes its IPv4 address, since the kernel filters that
// peer's packets as IPv4 and an IPv6 rule would never match them; any other
// text is returned as it stands. REQUIRES: canonical_network(address) is not empty.
std::string rule_address(const std::string& address);

// "sudo -n ufw prepend deny from ADDRESS to any", with ADDRESS as rule_address
// gives it: puts the deny rule ahead of every other rule of the address's
// family. REQUIRES: canonical_network(address) is not empty.
std::string ban_command(const std::string& address);

// "sudo -n ufw delete deny from ADDRESS to any", ADDRESS as for ban_command.
// REQUIRES: canonical_network(address) is not empty.
std::string unban_command(const std::string& address);

// Whether the whole output of a ban command reports a new rule
// ("Rule added", "Rule inserted", either with " (v6)", one line).
bool ban_accepted(const std::string& output);

// Whether the whole output of a ban command reports the rule in force, new
// or already there ("Skipping inserting existing rule", also with " (v6)"):
// the answer a renewed ban accepts.
bool rule_in_force(const std::string& output);

// Whether the whole output of a delete command reports the rule deleted.
bool unban_accepted(const std::string& output);

}  // namespace vekdor::firewall
