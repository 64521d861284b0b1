/*
 * Runs iptables, ip6tables and ufw through the shell, cuts what they print into rule lines, and
 * builds the lines a ban is expected to add, so that a test can compare the two as plain text. The
 * address family picks the chain, the host prefix length and the place in ufw's listing. Snapshots
 * keep the raw text and are split into lines only when two of them differ.
 */
#include "live_firewall.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <utility>

#include "run_program.hpp"
#include "temp_dir.hpp"

namespace vekdor::testing {
namespace {

constexpr const char* ipv4_rules_path = "/etc/ufw/user.rules";
constexpr const char* ipv6_rules_path = "/etc/ufw/user6.rules";

// A final newline adds no empty last line, and empty text gives no lines, so two texts that differ
// only in their last newline give equal lists.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The words of `text` joined by single blanks.
std::string squeezed(const std::string& text) {
  std::istringstream in(text);
  std::string joined;
  for (std::string word; in >> word;) {
    joined += (joined.empty() ? "" : " ") + word;
  }
  return joined;
}

}  // namespace

std::string shell_output(const std::string& command) {
  const program_result result = run_program({"/bin/sh", "-c", command}, ".");
  // EXPECT lets the function go on and return what was printed, so callers must cope with empty or
  // partial output after a failed command.
  EXPECT_EQ(result.exit_status, 0) << command << "\n" << result.err;
  return result.out;
}

ip_family family_of(const std::string& address) {
  return address.find(':') == std::string::npos ? ip_family::ipv4 : ip_family::ipv6;
}

std::vector<std::string> user_chain(ip_family family) {
  const bool ipv4 = family == ip_family::ipv4;
  std::vector<std::string> rules =
      lines_of(shell_output(ipv4 ? "iptables -S ufw-user-input" : "ip6tables -S ufw6-user-input"));
  // The emptiness check keeps front() valid when the command printed nothing.
  if (!rules.empty() && rules.front().rfind("-N ", 0) == 0) {
    rules.erase(rules.begin());
  }
  return rules;
}

std::string drop_rule(const std::string& address) {
  // iptables prints a single host with its full length, so 2001:db8::1 becomes "-s
  // 2001:db8::1/128". The rules are compared as text, so the address must already be spelled as
  // iptables prints it.
  const bool prefix = address.find('/') != std::string::npos;
  return family_of(address) == ip_family::ipv4
             ? "-A ufw-user-input -s " + address + (prefix ? "" : "/32") + " -j DROP"
             : "-A ufw6-user-input -s " + address + (prefix ? "" : "/128") + " -j DROP";
}

std::vector<std::string> numbered_rules() {
  std::vector<std::string> rules;
  for (const std::string& line : lines_of(shell_output("ufw status numbered"))) {
    const std::size_t close = line.find(']');
    if (line.empty() || line.front() != '[' || close == std::string::npos) {
      continue;  // the heading
    }
    // For "[ 3] 22/tcp" the bracket closes at index 3 and the number text is " 3"; stoi skips the
    // leading blank.
    const int number = std::stoi(line.substr(1, close - 1));
    EXPECT_EQ(number, static_cast<int>(rules.size()) + 1) << line;
    rules.push_back(squeezed(line.substr(close + 1)));
  }
  return rules;
}

std::string deny_rule(const std::string& address) {
  return family_of(address) == ip_family::ipv4 ? "Anywhere DENY IN " + address
                                               : "Anywhere (v6) DENY IN " + address;
}

std::vector<std::string> with_drop_rule_first(std::vector<std::string> chain,
                                              const std::string& address) {
  chain.insert(chain.begin(), drop_rule(address));
  return chain;
}

std::vector<std::string> with_deny_rule_first(std::vector<std::string> listed,
                                              const std::string& address) {
  // With no "(v6)" rule listed, find_if returns end() and an IPv6 rule goes last.
  auto at = listed.begin();
  if (family_of(address) == ip_family::ipv6) {
    at = std::find_if(listed.begin(), listed.end(), [](const std::string& rule) {
      return rule.find("(v6)") != std::string::npos;
    });
  }
  listed.insert(at, deny_rule(address));
  return listed;
}

std::size_t occurrences(const std::vector<std::string>& rules, const std::string& rule) {
  return static_cast<std::size_t>(std::count(rules.begin(), rules.end(), rule));
}

firewall_snapshot take_snapshot() {
  // The values fill the struct by position and are all strings, so a swapped pair would still
  // compile.
  return firewall_snapshot{shell_output("iptables -S"), shell_output("ip6tables -S"),
                           shell_output("ufw status numbered"), read_file(ipv4_rules_path),
                           read_file(ipv6_rules_path)};
}

std::string changes(const firewall_snapshot& before, const firewall_snapshot& after) {
  // A field added to the snapshot needs a row here, or its changes go unreported.
  const std::pair<const char*, std::string firewall_snapshot::*> parts[] = {
      {"iptables -S", &firewall_snapshot::ipv4_table},
      {"ip6tables -S", &firewall_snapshot::ipv6_table},
      {"ufw status numbered", &firewall_snapshot::status},
      {ipv4_rules_path, &firewall_snapshot::ipv4_rules_file},
      {ipv6_rules_path, &firewall_snapshot::ipv6_rules_file},
  };
  std::string report;
  for (const auto& [name, part] : parts) {
    if (before.*part == after.*part) {
      continue;
    }
    std::vector<std::string> gone = lines_of(before.*part);
    std::vector<std::string> came = lines_of(after.*part);
    // set_difference needs sorted input. It counts duplicates: a line held twice before and once
    // after is reported as removed once.
    std::sort(gone.begin(), gone.end());
    std::sort(came.begin(), came.end());
    std::vector<std::string> removed;
    std::vector<std::string> added;
    std::set_difference(gone.begin(), gone.end(), came.begin(), came.end(),
                        std::back_inserter(removed));
    std::set_difference(came.begin(), came.end(), gone.begin(), gone.end(),
                        std::back_inserter(added));
    report += std::string("--- ") + name + "\n";
    if (removed.empty() && added.empty()) {
      report += "  the same lines in another order (or other line ends)\n";
    }
    for (const std::string& line : removed) {
      report += "- " + line + "\n";
    }
    for (const std::string& line : added) {
      report += "+ " + line + "\n";
    }
  }
  return report;
}

}  // namespace vekdor::testing
