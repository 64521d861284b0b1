/*
 * Builds the ufw command lines that ban and unban an address, and decides from ufw's printed
 * answer whether they worked. Both commands pass the address through rule_address, so a ban and
 * its later removal name the same rule. Answers are compared as whole text, final newline
 * included: a warning before the expected line, or a second line after it, makes the answer count
 * as a failure.
 */
#include "firewall_command.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "common/network.hpp"

namespace vekdor::firewall {

namespace {

constexpr std::string_view ban_prefix = "sudo -n ufw prepend deny from ";
constexpr std::string_view unban_prefix = "sudo -n ufw delete deny from ";
constexpr std::string_view suffix = " to any";

std::string command(std::string_view prefix, const std::string& address) {
  const std::string named = rule_address(address);
  std::string text;
  text.reserve(prefix.size() + named.size() + suffix.size());
  text.append(prefix).append(named).append(suffix);
  return text;
}

template <std::size_t N>
bool is_one_of(const std::string& output, const std::array<std::string_view, N>& answers) {
  for (const std::string_view answer : answers) {
    if (output == answer) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string rule_address(const std::string& address) {
  // Only an IPv4-mapped IPv6 address parses as IPv4 from text with a colon.
  if (address.find(':') == std::string::npos || address.find('/') != std::string::npos) {
    // Text without a colon cannot be a mapped address, and a prefix is kept as written.
    return address;
  }
  const std::optional<network> parsed = parse_address(address);
  // Real IPv6, and text that does not parse, comes back unchanged.
  return parsed && !parsed->ipv6 ? parsed->text() : address;
}

std::string ban_command(const std::string& address) { return command(ban_prefix, address); }

std::string unban_command(const std::string& address) { return command(unban_prefix, address); }

bool ban_accepted(const std::string& output) {
  static constexpr std::array<std::string_view, 4> answers = {
      "Rule inserted\n", "Rule added\n", "Rule inserted (v6)\n", "Rule added (v6)\n"};
  return is_one_of(output, answers);
}

bool rule_in_force(const std::string& output) {
  static constexpr std::array<std::string_view, 2> answers = {
      "Skipping inserting existing rule\n", "Skipping inserting existing rule (v6)\n"};
  return ban_accepted(output) || is_one_of(output, answers);
}

bool unban_accepted(const std::string& output) {
  // An answer saying that no such rule exists is not listed, so deleting an absent rule counts as
  // a failure.
  static constexpr std::array<std::string_view, 2> answers = {"Rule deleted\n",
                                                              "Rule deleted (v6)\n"};
  return is_one_of(output, answers);
}

}  // namespace vekdor::firewall
