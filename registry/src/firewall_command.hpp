// The ufw command texts and the answers that count as success.
#pragma once

#include <string>

namespace vekdor::firewall {

// "sudo ufw prepend deny from ADDRESS to any": puts the deny rule ahead of
// every other rule of the address's family. REQUIRES: is_valid_ip(address).
std::string ban_command(const std::string& address);

// "sudo ufw delete deny from ADDRESS to any". REQUIRES: is_valid_ip(address).
std::string unban_command(const std::string& address);

// Whether the whole output of a ban command reports a new rule
// ("Rule added", "Rule inserted", either with " (v6)", one line).
bool ban_accepted(const std::string& output);

// Whether the whole output of a delete command reports the rule deleted.
bool unban_accepted(const std::string& output);

}  // namespace vekdor::firewall
