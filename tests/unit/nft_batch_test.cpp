// The kernel-set firewall's batch texts: which table names and addresses
// reach nft at all, and what each batch asks of it. What the kernel makes of
// them is tested against real nft in tests/realfw.
#include "firewall/nft_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vekdor/sentrel.hpp"

namespace {

using vekdor::firewall::rule;

// Compares the nft batch texts with exact expected strings; nothing here runs nft. A table name
// must pass the name check, and each address is parsed and written anew by element_for, so the
// caller's own spelling does not reach a batch. The deny and allow batches group elements by set,
// name a repeated address once and fill a list of flags, one for each rule given. The reconcile
// batch is the setup batch, then a flush of the four sets, then the elements to add.
TEST(NftBatch, OnlySafeTableNamesPass) {
  // A name that passes is 1 to 32 characters long, starts with an ASCII letter and goes on with
  // letters, digits or underscores. The zero byte case is built with its length, so a check that
  // stopped at the zero byte would wrongly see just "sen".
  const std::pair<std::string, bool> cases[] = {
      {"sentrel", true},
      {"S_2", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {"2sentrel", false},
      {"_sentrel", false},
      {"sen trel", false},
      {"sentrel;flush ruleset", false},
      {"sentrel\n", false},
      {"sen-trel", false},
      {"sen.trel", false},
      {"sentrel$x", false},
      {std::string("sen\0trel", 8), false},
      {"s\xc3\xa9ntrel", false},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(vekdor::firewall::is_safe_table_name(name), safe) << name;
    // The public check has to agree with the firewall's own on every name.
    EXPECT_EQ(vekdor::is_valid_table_name(name), safe) << name;
  }
}

struct element_case {
  std::string address;
  bool valid;
  bool ipv6;
  std::string text;
  // Defaults to false so that rows for single addresses can leave it out.
  bool prefix = false;
};

TEST(NftBatch, ElementsAreFormattedFromTheParsedAddress) {
  const element_case cases[] = {
      {"192.0.2.1", true, false, "192.0.2.1"},
      {"::ffff:192.0.2.5", true, false, "192.0.2.5"},
      {"::FFFF:c000:0201", true, false, "192.0.2.1"},
      {"2001:0DB8:0000::0001", true, true, "2001:db8::1"},
      {"0000:0000:0000:0000:0000:ffff:0000:0000:1", false, false, ""},
      {"::192.0.2.5", true, true, "::192.0.2.5"},
      {"2001:db8:0:0:0:0:192.0.2.1", true, true, "2001:db8::c000:201"},
      {"192.0.2.1 ", false, false, ""},
      {"192.0.2.0/24", true, false, "192.0.2.0/24", true},
      {"::ffff:192.0.2.0/120", true, false, "192.0.2.0/24", true},
      {"2001:DB8:1:2::/64", true, true, "2001:db8:1:2::/64", true},
      {"192.0.2.1/24", false, false, ""},
      {"192.0.2.0/024", false, false, ""},
      {"192.0.2.1/32", false, false, ""},  // a full-length prefix is named as its address
      {"192.0.2.1;flush ruleset", false, false, ""},
      {std::string("192.0.2.1\0x", 11), false, false, ""},
      {"", false, false, ""},
  };
  for (const element_case& one : cases) {
    vekdor::firewall::set_element element;
    // The element is looked at only after a successful parse; for a refused text nothing is
    // expected of its fields.
    ASSERT_EQ(vekdor::firewall::element_for(one.address, element), one.valid) << one.address;
    if (one.valid) {
      EXPECT_EQ(element.ipv6, one.ipv6) << one.address;
      EXPECT_EQ(element.text, one.text) << one.address;
      EXPECT_EQ(element.prefix, one.prefix) << one.address;
    }
  }
}

// The order matters: the sets must exist before the rules that name them. Adding a table, set or
// chain that is already there changes nothing, but adding a rule appends another copy, so the
// chain is flushed first and the setup can be repeated. Priority 10 below filter runs the chain
// ahead of those at the usual filter priority. Prefixes need sets of their own with the interval
// flag.
TEST(NftBatch, SetupMakesTheTableItsSetsAndAnEarlyInputChain) {
  EXPECT_EQ(vekdor::firewall::setup_batch("t"),
            "add table inet t\n"
            "add set inet t banned_ipv4 { type ipv4_addr; flags timeout; }\n"
            "add set inet t banned_ipv6 { type ipv6_addr; flags timeout; }\n"
            "add set inet t banned_ipv4_nets { type ipv4_addr; flags interval, timeout; }\n"
            "add set inet t banned_ipv6_nets { type ipv6_addr; flags interval, timeout; }\n"
            "add chain inet t input { type filter hook input priority filter - 10; policy "
            "accept; }\n"
            "flush chain inet t input\n"
            "add rule inet t input ip saddr @banned_ipv4 drop\n"
            "add rule inet t input ip6 saddr @banned_ipv6 drop\n"
            "add rule inet t input ip saddr @banned_ipv4_nets drop\n"
            "add rule inet t input ip6 saddr @banned_ipv6_nets drop\n");
}

// Timeouts: the remaining time plus the grace, the grace alone for a ban
// already past its end, none for a ban longer than the kernel's timeouts go.
TEST(NftBatch, DenyAddsEachAddressOnceWithATimeoutNeverShorterThanItsBan) {
  // The time is passed in, not read from a clock, so the timeouts can be compared exactly.
  constexpr std::time_t now = 1000000;
  const std::time_t grace = vekdor::firewall::timeout_grace_seconds;
  // The ban that ended 5 seconds ago gets the full grace, not the grace less 5. The one with
  // longest_timeout_seconds left is written without a timeout, so its element stays until it is
  // removed.
  const std::vector<rule> rules = {
      {"192.0.2.1", now + 3600},
      {"not an address", now + 60},
      {"2001:db8::1", now - 5},
      {"::ffff:192.0.2.1", now + 3600},
      {"198.51.100.7", now + vekdor::firewall::longest_timeout_seconds},
      {"203.0.113.0/24", now + 60},
  };
  std::vector<bool> accepted;
  EXPECT_EQ(vekdor::firewall::deny_batch("t", rules, now, accepted),
            "add element inet t banned_ipv4 { 192.0.2.1 timeout " + std::to_string(3600 + grace) +
                "s, 198.51.100.7 }\n"
                "add element inet t banned_ipv6 { 2001:db8::1 timeout " +
                std::to_string(grace) +
                "s }\n"
                "add element inet t banned_ipv4_nets { 203.0.113.0/24 timeout " +
                std::to_string(60 + grace) + "s }\n");
  // The flags follow the order of the rules. The fourth is true although its address is not
  // written again: it is the first rule's address in mapped form, already in the batch.
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, true, true, true, true}));

  // With no usable address the batch is empty text, not a command without elements. The list now
  // holds one flag, so the six from the call before were replaced, not added to.
  EXPECT_EQ(vekdor::firewall::deny_batch("t", {{"bad", now}}, now, accepted), "");
  EXPECT_EQ(accepted, std::vector<bool>{false});
}

// Each element is added, then deleted: a lift of an address the set does not
// hold cannot fail the whole transaction.
TEST(NftBatch, AllowRemovesEachAddressOnceWhetherOrNotItIsThere) {
  std::vector<bool> accepted;
  // The expiry of 0 plays no part here: the elements are written without a timeout, as each is
  // deleted again at once. The mapped spelling is accepted but adds no second pair of lines.
  EXPECT_EQ(
      vekdor::firewall::allow_batch(
          "t", {{"192.0.2.1", 0}, {"2001:db8::1", 0}, {"::ffff:192.0.2.1", 0}, {"x", 0}}, accepted),
      "add element inet t banned_ipv4 { 192.0.2.1 }\n"
      "delete element inet t banned_ipv4 { 192.0.2.1 }\n"
      "add element inet t banned_ipv6 { 2001:db8::1 }\n"
      "delete element inet t banned_ipv6 { 2001:db8::1 }\n");
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false}));
}

// The setup comes first so that there are sets to flush, and the flushes come before the new
// elements, which they would otherwise remove. nft applies a batch as one transaction, so packets
// never meet the emptied sets.
TEST(NftBatch, ReconcileEmptiesBothSetsAndFillsThemInOneBatch) {
  std::vector<bool> accepted;
  // An expiry of 0 is already past at time 100, so the element gets the grace alone, 600 seconds.
  const std::string batch =
      vekdor::firewall::reconcile_batch("t", {{"192.0.2.1", 0}}, 100, accepted);
  EXPECT_EQ(batch, vekdor::firewall::setup_batch("t") +
                       "flush set inet t banned_ipv4\n"
                       "flush set inet t banned_ipv6\n"
                       "flush set inet t banned_ipv4_nets\n"
                       "flush set inet t banned_ipv6_nets\n"
                       "add element inet t banned_ipv4 { 192.0.2.1 timeout 600s }\n");
  // With no bans the setup and the flushes are still written, which clears elements left in the
  // sets from before.
  EXPECT_EQ(vekdor::firewall::reconcile_batch("t", {}, 100, accepted),
            vekdor::firewall::setup_batch("t") +
                "flush set inet t banned_ipv4\nflush set inet t banned_ipv6\n"
                "flush set inet t banned_ipv4_nets\nflush set inet t banned_ipv6_nets\n");
}

}  // namespace
