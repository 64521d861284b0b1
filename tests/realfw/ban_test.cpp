// Banning and lifting bans through the real ufw, checked where they take
// effect: the kernel's tables and ufw's numbered rule list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_firewall.hpp"
#include "real_firewall_fixture.hpp"

namespace vekdor::testing {
namespace {

using strings = std::vector<std::string>;

const char* const both_families[] = {"192.168.2.74", "2001:db8::1"};

class RealBan : public real_firewall_fixture {};

// Runs on the typical host and on one whose rule lists are still empty.
TEST_F(RealBan, BanPutsItsDropRuleAheadOfEveryOtherRule) {
  auto registry = make_registry();
  for (const std::string address : both_families) {
    SCOPED_TRACE(address);
    const ip_family family = family_of(address);
    const ip_family other = family == ip_family::ipv4 ? ip_family::ipv6 : ip_family::ipv4;
    const strings chain = user_chain(family);
    const strings other_chain = user_chain(other);
    const strings listed = numbered_rules();

    EXPECT_TRUE(registry->ban(address));
    EXPECT_TRUE(registry->is_banned(address));
    EXPECT_EQ(user_chain(family), with_drop_rule_first(chain, address));
    EXPECT_EQ(user_chain(other), other_chain);
    EXPECT_EQ(numbered_rules(), with_deny_rule_first(listed, address));
  }
  EXPECT_EQ(read_lines(store).size(), 2U);
}

// A prefix is one ufw rule, named by the network, ahead of every other rule;
// it covers the addresses inside and stops at the neighbours outside; its
// lift takes exactly that rule out. An IPv4-mapped prefix is its IPv4 one.
TEST_F(RealBan, PrefixIsOneRuleAheadOfTheOthers) {
  struct row {
    const char* prefix;
    const char* rule_for;  // the network as ufw names it
    const char* first_inside;
    const char* last_inside;
    const char* just_outside;
  };
  const row rows[] = {
      {"203.0.113.0/24", "203.0.113.0/24", "203.0.113.0", "203.0.113.255", "203.0.114.0"},
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64",
       "2001:db8:1:2::", "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:3::"},
      {"::ffff:198.51.100.0/120", "198.51.100.0/24", "198.51.100.0", "198.51.100.255",
       "198.51.99.255"},
  };
  auto registry = make_registry();
  for (const row& r : rows) {
    SCOPED_TRACE(r.prefix);
    const ip_family family = family_of(r.rule_for);
    const strings chain = user_chain(family);
    const strings listed = numbered_rules();
    ASSERT_TRUE(registry->ban(r.prefix));
    EXPECT_EQ(user_chain(family), with_drop_rule_first(chain, r.rule_for));
    EXPECT_EQ(numbered_rules(), with_deny_rule_first(listed, r.rule_for));
    EXPECT_TRUE(registry->is_banned(r.first_inside));
    EXPECT_TRUE(registry->is_banned(r.last_inside));
    EXPECT_FALSE(registry->is_banned(r.just_outside));
    ASSERT_TRUE(registry->lift(r.prefix));
    EXPECT_EQ(user_chain(family), chain);
    EXPECT_EQ(numbered_rules(), listed);
  }
}

// A dual-stack server sees IPv4 peers as "::ffff:a.b.c.d"; their packets
// reach the IPv4 tables, so that is where the rule must go.
TEST_F(RealBan, MappedAddressIsDroppedInTheIpv4Chain) {
  const strings ipv4_chain = user_chain(ip_family::ipv4);
  const strings ipv6_chain = user_chain(ip_family::ipv6);
  auto registry = make_registry();
  EXPECT_TRUE(registry->ban("::ffff:192.0.2.5"));
  EXPECT_EQ(user_chain(ip_family::ipv4), with_drop_rule_first(ipv4_chain, "192.0.2.5"));
  EXPECT_EQ(user_chain(ip_family::ipv6), ipv6_chain);
  EXPECT_TRUE(registry->unban(0));
  EXPECT_EQ(user_chain(ip_family::ipv4), ipv4_chain);
}

TEST_F(RealBan, UnbanRemovesExactlyItsRule) {
  // Neighbours denied by hand must outlive the registry's unbans.
  shell_output("ufw prepend deny from 192.168.2.75 to any");
  shell_output("ufw prepend deny from 2001:db8::2 to any");
  const firewall_snapshot before = take_snapshot();
  const strings ipv6_chain = user_chain(ip_family::ipv6);
  auto registry = make_registry();
  ASSERT_TRUE(registry->ban("192.168.2.74"));
  ASSERT_TRUE(registry->ban("2001:db8::1"));

  EXPECT_TRUE(registry->unban(0));
  EXPECT_FALSE(registry->is_banned("192.168.2.74"));
  EXPECT_EQ(shell_output("iptables -S"), before.ipv4_table);
  EXPECT_EQ(user_chain(ip_family::ipv6), with_drop_rule_first(ipv6_chain, "2001:db8::1"));

  EXPECT_TRUE(registry->unban(0));
  EXPECT_FALSE(registry->is_banned("2001:db8::1"));
  EXPECT_EQ(changes(before, take_snapshot()), "");
  EXPECT_EQ(read_file(store), "");
}

TEST_F(RealBan, RefusedAddressesLeaveTheFirewallUnchanged) {
  auto registry = make_registry();
  registry->add_white_list("192.0.2.1");
  registry->add_white_list("2001:db8::7");
  const firewall_snapshot before = take_snapshot();
  const std::string refused[] = {
      "192.0.2.1",    // whitelisted
      "2001:db8::7",  // whitelisted
      "",
      "192.0.2.256",
      "192.0.2.0/24",
      "2001:db8::/64",
      "2001:db8::g",
      " 192.0.2.2",
      "192.0.2.2 ",
      "192.0.2.2 to any port 22",
      "192.0.2.1; ufw disable",
      "$(ufw disable)",
      "`ufw disable`",
      "192.0.2.2 && ufw --force reset",
      "192.0.2.2 | ufw allow 23/tcp",
      "192.0.2.2\nufw disable",
      std::string("192.0.2.2\0; ufw disable", 23),
  };
  for (const std::string& address : refused) {
    SCOPED_TRACE("address \"" + address + "\"");
    EXPECT_FALSE(registry->ban(address));
    for (int attempt = 0; attempt < 3; ++attempt) {  // the failure limit: fail would ban now
      registry->fail(address);
    }
    EXPECT_FALSE(registry->is_banned(address));
    EXPECT_EQ(changes(before, take_snapshot()), "");
  }
  EXPECT_FALSE(file_exists(store));
}

// A deny rule left from a store that was lost: ufw skips the second
// insertion, so the ban fails, yet it is recorded, and its end removes the
// leftover rule.
TEST_F(RealBan, LeftoverRuleFailsTheBanAndStaysTheOnlyOne) {
  auto registry = make_registry();
  for (const std::string address : both_families) {
    SCOPED_TRACE(address);
    shell_output("ufw prepend deny from " + address + " to any");
    const firewall_snapshot before = take_snapshot();

    EXPECT_FALSE(registry->ban(address));
    EXPECT_TRUE(registry->is_banned(address));
    EXPECT_EQ(changes(before, take_snapshot()), "");
    EXPECT_EQ(occurrences(user_chain(family_of(address)), drop_rule(address)), 1U);
    EXPECT_EQ(occurrences(numbered_rules(), deny_rule(address)), 1U);

    EXPECT_TRUE(registry->unban(0));
    EXPECT_EQ(occurrences(user_chain(family_of(address)), drop_rule(address)), 0U);
  }
}

// A disabled ufw stores the rule for its next start and enforces nothing;
// it answers "Rules updated", which is no ban.
TEST_F(RealBan, DisabledFirewallFailsTheBan) {
  ASSERT_EQ(start, "disabled");
  auto registry = make_registry();
  for (const std::string address : both_families) {
    SCOPED_TRACE(address);
    const firewall_snapshot before = take_snapshot();

    EXPECT_FALSE(registry->ban(address));
    EXPECT_TRUE(registry->is_banned(address));
    const firewall_snapshot after = take_snapshot();
    EXPECT_EQ(after.ipv4_table, before.ipv4_table);
    EXPECT_EQ(after.ipv6_table, before.ipv6_table);
    EXPECT_EQ(after.status, "Status: inactive\n");

    // Lifting it takes the stored rule away again, with the same answer.
    EXPECT_FALSE(registry->unban(0));
    EXPECT_EQ(changes(before, take_snapshot()), "");
  }
}

}  // namespace
}  // namespace vekdor::testing
