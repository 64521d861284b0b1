// Reading the real firewall of the private namespace the real-firewall tests
// run in: the kernel's tables through iptables and ip6tables, ufw's own view
// through `ufw status numbered`, and ufw's stored rule files.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vekdor::testing {

// What `command` printed on standard output when run through the shell. A
// command that exits with another status than 0 fails the current test, with
// what it printed on standard error.
std::string shell_output(const std::string& command);

enum class ip_family { ipv4, ipv6 };

// The family of a valid address text: IPv6 when it holds a colon.
ip_family family_of(const std::string& address);

// The rules of ufw's user chain for `family`, in order, as
// `iptables -S ufw-user-input` (or `ip6tables -S ufw6-user-input`) prints
// them, without the chain's own "-N" line. Only while ufw is enabled.
std::vector<std::string> user_chain(ip_family family);

// The chain rule a "deny from ADDRESS to any" becomes:
// "-A ufw-user-input -s 192.168.2.74/32 -j DROP"; a prefix keeps its own
// length ("-s 203.0.113.0/24").
std::string drop_rule(const std::string& address);

// The rules `ufw status numbered` lists, in number order, with the number
// taken off and runs of blanks made one: "Anywhere DENY IN 192.168.2.74",
// "22/tcp (v6) ALLOW IN Anywhere (v6)". Fails the current test when the
// numbers do not run 1, 2, 3, ...
std::vector<std::string> numbered_rules();

// How `ufw status numbered` shows a "deny from ADDRESS to any".
std::string deny_rule(const std::string& address);

// `chain` (of the address's family) as a ban of `address` leaves it: the
// drop rule first, then every rule it had, in order.
std::vector<std::string> with_drop_rule_first(std::vector<std::string> chain,
                                              const std::string& address);

// `listed` (numbered_rules()) as a ban of `address` leaves it: its deny rule
// ahead of every other rule of its family. ufw lists the IPv4 rules first, so
// an IPv6 rule goes right after the last IPv4 one.
std::vector<std::string> with_deny_rule_first(std::vector<std::string> listed,
                                              const std::string& address);

// How many of `rules` are exactly `rule`.
std::size_t occurrences(const std::vector<std::string>& rules, const std::string& rule);

// Everything of the firewall a ban could change, byte for byte.
struct firewall_snapshot {
  std::string ipv4_table;       // iptables -S
  std::string ipv6_table;       // ip6tables -S
  std::string status;           // ufw status numbered
  std::string ipv4_rules_file;  // ufw's stored user rules, IPv4
  std::string ipv6_rules_file;  // and IPv6
};

firewall_snapshot take_snapshot();

// What differs from `before` to `after`, part by part: the lines that went
// ("- ") and came ("+ "), or a note when only their order changed. Empty when
// both are the same byte for byte.
std::string changes(const firewall_snapshot& before, const firewall_snapshot& after);

}  // namespace vekdor::testing
