#include "firewall/ufw_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/durable_file.hpp"
#include "common/network.hpp"
#include "exec/runner.hpp"
#include "firewall_command.hpp"

namespace vekdor::firewall {

namespace {

// Runs `command` and judges its output; a command that could not be started
// or was stopped at its deadline prints the runner's reason and counts as a
// refusal.
bool run_firewall_command(const std::string& command, bool (*accepted)(const std::string&),
                          std::chrono::milliseconds deadline) {
  const detail::run_result run = detail::run_shell(command, deadline);
  if (!run.ok) {
    // Standard output, where this message has always gone: host programs
    // that collect it there keep working. The library's later diagnostics
    // (the sweeper's, in ~sentrel) go to standard error.
    std::cout << run.reason << std::endl;
    return false;
  }
  return accepted(run.command.output);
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

ufw_backend::ufw_backend(std::chrono::milliseconds deadline, const std::string& pending_path)
    : deadline_(deadline), pending_path_(durable_file::absolute_path(pending_path)) {}

void ufw_backend::write_pending() const {
  std::string text;
  for (const std::string& address : pending_) {
    text.append(address).append(1, '\n');
  }
  if (durable_file::replace(pending_path_, text, 0600) == durable_file::replaced::not_at_all) {
    const int error = errno;
    detail::diagnostic_line(diagnostics())
        << "sentrel: cannot write " << pending_path_ << " ("
        << std::generic_category().message(error)
        << "): a ban whose command the registry does not outlive may keep its ufw rule "
           "without a record";
  }
}

std::vector<bool> ufw_backend::deny(const std::vector<rule>& rules) {
  if (!pending_path_.empty()) {
    // The registry records a batch before it hands over the next one: the
    // file only needs this batch's new bans.
    std::vector<std::string> fresh;
    for (const rule& ban : rules) {
      if (!ban.renews) {
        fresh.push_back(ban.address);
      }
    }
    if (!fresh.empty() || !pending_.empty()) {
      pending_ = std::move(fresh);
      write_pending();  // before the first command: a crash in it leaves the address named
    }
  }
  return each(rules, deny_rule, deadline_);
}

std::vector<bool> ufw_backend::allow(const std::vector<rule>& rules) {
  std::vector<bool> lifted = each(rules, allow_rule, deadline_);
  if (!pending_path_.empty()) {
    const std::size_t before = pending_.size();
    for (const rule& lift : rules) {
      pending_.erase(std::remove(pending_.begin(), pending_.end(), lift.address), pending_.end());
    }
    if (pending_.size() != before) {
      write_pending();
    }
  }
  return lifted;
}

void ufw_backend::reconcile(const std::vector<rule>& rules) {
  if (pending_path_.empty()) {
    return;
  }
  std::ifstream file(pending_path_);
  if (!file) {
    return;  // never written: no ban was ever under way
  }
  std::unordered_set<std::string> stored;
  for (const rule& ban : rules) {
    if (const std::optional<network> net = parse_network(ban.address)) {
      stored.insert(net->text());
    }
  }
  std::string line;
  while (std::getline(file, line)) {
    const std::optional<network> net = parse_network(line);
    if (!net) {
      continue;
    }
    const std::string name = net->text();
    if (stored.count(name) == 0 && ufw_allow(name, deadline_)) {
      detail::diagnostic_line(diagnostics())
          << "sentrel: deleted the ufw rule denying " << name
          << ", whose ban was never recorded (the registry stopped during its command)";
    }
  }
  file.close();
  pending_.clear();
  write_pending();
}

}  // namespace vekdor::firewall
