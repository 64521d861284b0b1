// The registry's two firewall commands.
#include <iostream>

#include "firewall_command.hpp"
#include "vekdor/exec.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

namespace {

// Runs `command` and judges its output; a runner that could not start the
// command prints its message and counts as a refusal.
bool run_firewall_command(const std::string& command, bool (*accepted)(const std::string&)) {
  try {
    return accepted(exec(command));
  } catch (const std::string& message) {
    std::cout << message << std::endl;
    return false;
  }
}

}  // namespace

bool sentrel::ufw_ban(const std::string& address) {
  if (!is_valid_ip(address)) {
    return false;
  }
  return run_firewall_command(firewall::ban_command(address), firewall::ban_accepted);
}

bool sentrel::ufw_unban(const std::string& address) {
  if (!is_valid_ip(address)) {
    return false;
  }
  return run_firewall_command(firewall::unban_command(address), firewall::unban_accepted);
}

}  // namespace vekdor
