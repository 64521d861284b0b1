#include "firewall/ufw_backend.hpp"

#include <iostream>

#include "common/network.hpp"
#include "firewall_command.hpp"
#include "vekdor/exec.hpp"

namespace vekdor::firewall {

namespace {

// Runs `command` and judges its output; a runner that could not start the
// command prints its message and counts as a refusal.
bool run_firewall_command(const std::string& command, bool (*accepted)(const std::string&),
                          std::chrono::milliseconds deadline) {
  try {
    return accepted(exec(command, deadline));
  } catch (const std::string& message) {
    // Standard output, where this message has always gone: host programs
    // that collect it there keep working. The library's later diagnostics
    // (the sweeper's, in ~sentrel) go to standard error.
    std::cout << message << std::endl;
    return false;
  }
}

std::vector<bool> each(const std::vector<rule>& rules,
                       bool (*apply)(const rule&, std::chrono::milliseconds),
                       std::chrono::milliseconds deadline) {
  std::vector<bool> results;
  results.reserve(rules.size());
  for (const rule& one : rules) {
    results.push_back(apply(one, deadline));
  }
  return results;
}

// A rule has no expiry in ufw: a renewed ban only needs its rule in force.
bool deny_rule(const rule& ban, std::chrono::milliseconds deadline) {
  if (!parse_network(ban.address)) {
    return false;
  }
  return run_firewall_command(ban_command(ban.address), ban.renews ? rule_in_force : ban_accepted,
                              deadline);
}

bool allow_rule(const rule& lift, std::chrono::milliseconds deadline) {
  return ufw_allow(lift.address, deadline);
}

}  // namespace

bool ufw_deny(const std::string& address, std::chrono::milliseconds deadline) {
  return deny_rule(rule{address, 0}, deadline);
}

bool ufw_allow(const std::string& address, std::chrono::milliseconds deadline) {
  if (!parse_network(address)) {
    return false;
  }
  return run_firewall_command(unban_command(address), unban_accepted, deadline);
}

std::vector<bool> ufw_backend::deny(const std::vector<rule>& rules) {
  return each(rules, deny_rule, deadline_);
}

std::vector<bool> ufw_backend::allow(const std::vector<rule>& rules) {
  return each(rules, allow_rule, deadline_);
}

void ufw_backend::reconcile(const std::vector<rule>& /*rules*/) {}

}  // namespace vekdor::firewall
