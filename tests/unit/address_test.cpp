// The address check and the command texts built from checked addresses.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "firewall_command.hpp"
#include "vekdor/sentrel.hpp"

namespace {

// One row: a label for failure messages, the text to check and the expected verdict. The text is a
// std::string with its own length, so that a row can hold a zero byte.
struct address_case {
  const char* name;
  std::string text;
  bool valid;
};

TEST(IsValidIp, AcceptsExactlyOneAddressAndNothingElse) {
  // The rejected rows are texts that a lenient parser or a shell could take for more than an
  // address. In the zero byte row the length 21 is 12 for the address, 1 for the zero byte and 8
  // for "; reboot"; without it the string would end at the zero byte and be a valid address.
  const address_case cases[] = {
      {"ipv4", "192.168.2.74", true},
      {"ipv4 zeros", "0.0.0.0", true},
      {"ipv4 broadcast", "255.255.255.255", true},
      {"ipv6 compressed", "2001:db8::1", true},
      {"ipv6 loopback", "::1", true},
      {"ipv6 full", "2001:0db8:0000:0000:0000:0000:0000:0001", true},
      {"ipv4-mapped ipv6", "::ffff:192.0.2.5", true},
      {"empty", "", false},
      {"trailing blank", "192.168.2.74 ", false},
      {"leading blank", " 192.168.2.74", false},
      {"prefix length v4", "192.168.2.0/24", false},
      {"prefix length v6", "2001:db8::/32", false},
      {"semicolon and command", "192.168.2.74; rm -rf /", false},
      {"command substitution", "$(reboot)", false},
      {"backticks", "`id`", false},
      {"line break", "192.168.2.74\nsudo ufw disable", false},
      {"carriage return", "192.168.2.74\r", false},
      {"hyphen-minus first", "-192.168.2.74", false},
      {"option text", "--help", false},
      {"zero byte inside", std::string("192.168.2.74\0; reboot", 21), false},
      {"octet too large", "192.168.2.256", false},
      {"three parts", "192.168.2", false},
      {"leading zero octal look", "010.1.1.1", false},
      {"hostname", "localhost", false},
      {"ipv6 scope", "fe80::1%eth0", false},
      {"ipv6 bad group", "2001:db8::g", false},
      {"ipv6 two gaps", "2001::db8::1", false},
      {"bracketed ipv6", "[::1]", false},
      {"port suffix", "192.168.2.74:22", false},
  };
  for (const address_case& c : cases) {
    // The label is printed instead of the text, since some texts hold line breaks, blanks or a
    // zero byte that would be hard to read in a message.
    EXPECT_EQ(vekdor::is_valid_ip(c.text), c.valid) << c.name;
  }
}

// An IPv4 address in canonical form is returned as it is, without a parse;
// every other text goes through the parser.
TEST(CanonicalNetwork, NamesEachAddressAndPrefixOneWay) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.1.1.1", ""},
      {"192.0.2.1 ", ""},
      {std::string("192.0.2.1\0x", 11), ""},
      {std::string("1.2.3.4\0", 8), ""},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"192.0.2.1/32", "192.0.2.1"},
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"192.0.2.1/24", ""},
      {"2001:0db8::0001", "2001:db8::1"},
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"", ""},
  };
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(vekdor::canonical_network(text), canonical) << text;
  }
}

// The part from "deny" on must be the same in both texts for one address, because ufw finds the
// rule to delete by its text. Prepending puts the deny rule ahead of existing allow rules, as the
// first match decides. With -n sudo fails instead of asking for a password.
TEST(FirewallCommand, TextsAroundTheAddress) {
  EXPECT_EQ(vekdor::firewall::ban_command("192.168.2.74"),
            "sudo -n ufw prepend deny from 192.168.2.74 to any");
  EXPECT_EQ(vekdor::firewall::unban_command("2001:db8::1"),
            "sudo -n ufw delete deny from 2001:db8::1 to any");
}

TEST(FirewallCommand, MappedAddressesAreNamedByTheirIpv4Address) {
  // The kernel filters a mapped peer's packets as IPv4: an IPv6 rule for
  // "::ffff:192.0.2.5" would never match them.
  const std::pair<std::string, std::string> cases[] = {
      {"::ffff:192.0.2.5", "192.0.2.5"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"0:0:0:0:0:ffff:10.0.0.1", "10.0.0.1"},
      {"192.0.2.5", "192.0.2.5"},
      {"::192.0.2.5", "::192.0.2.5"},  // deprecated compatible form, not mapped
      {"::ffff:0:192.0.2.5", "::ffff:0:192.0.2.5"},
      {"2001:db8::1", "2001:db8::1"},
  };
  // In the row with "c000:0201" the hexadecimal pairs c0, 00, 02 and 01 are 192, 0, 2 and 1. The
  // two rows that look similar but lack the exact ::ffff:0:0/96 prefix must keep their IPv6 text.
  for (const auto& [address, named] : cases) {
    EXPECT_EQ(vekdor::firewall::rule_address(address), named) << address;
  }
  // Both commands have to map the address in the same way, or the deletion would name a rule that
  // the ban never made.
  EXPECT_EQ(vekdor::firewall::ban_command("::ffff:192.0.2.5"),
            "sudo -n ufw prepend deny from 192.0.2.5 to any");
  EXPECT_EQ(vekdor::firewall::unban_command("::ffff:192.0.2.5"),
            "sudo -n ufw delete deny from 192.0.2.5 to any");
}

// One answer of the firewall command, with the verdict expected when it follows a ban and when it
// follows an unban.
struct answer_case {
  std::string output;
  bool ban_ok;
  bool unban_ok;
};

TEST(FirewallCommand, OnlyTheWholeSuccessAnswerCounts) {
  // A success answer is one complete line. "Rule added" without its line feed may be cut short,
  // and a second line after a success means that more happened than the one change asked for. A
  // skipped or updated rule does not count as inserted either.
  const answer_case cases[] = {
      {"Rule inserted\n", true, false},
      {"Rule added\n", true, false},
      {"Rule inserted (v6)\n", true, false},
      {"Rule added (v6)\n", true, false},
      {"Rule deleted\n", false, true},
      {"Rule deleted (v6)\n", false, true},
      {"", false, false},
      {"Rule added", false, false},
      {"Rule added\nRule added (v6)\n", false, false},
      {"Rule deleted\nextra\n", false, false},
      {" Rule added\n", false, false},
      {"Skipping inserting existing rule\n", false, false},
      {"Skipping adding existing rule\n", false, false},
      {"Rules updated\n", false, false},
      {"Rules updated (v6)\n", false, false},
      {"Could not delete non-existent rule\n", false, false},
      {"ERROR: Invalid position '1'\n", false, false},
  };
  // Both checks see every answer, so that a success text for a ban is also shown to be no success
  // for an unban, and the other way round.
  for (const answer_case& c : cases) {
    EXPECT_EQ(vekdor::firewall::ban_accepted(c.output), c.ban_ok) << c.output;
    EXPECT_EQ(vekdor::firewall::unban_accepted(c.output), c.unban_ok) << c.output;
  }
}

}  // namespace
