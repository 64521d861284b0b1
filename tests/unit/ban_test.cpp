// Banning, lifting a ban and the whitelist, against the stand-in firewall.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"
#include "store_format.hpp"

namespace vekdor::testing {
namespace {

using strings = std::vector<std::string>;

// Adds nothing to the fixture; it gives these tests a suite name of their own. `firewall`,
// `store`, `dir` and make_registry come from registry_fixture.
class BanTest : public registry_fixture {};

TEST_F(BanTest, BanInsertsRuleRecordsAndStores) {
  auto registry = make_registry();
  // The clock is read on both sides of the bans, so the stored time can be checked as a range and
  // a second that ticks over in between does no harm.
  const std::time_t before = std::time(nullptr);
  EXPECT_TRUE(registry->ban("192.168.2.74"));
  EXPECT_TRUE(registry->ban("2001:db8::1"));
  const std::time_t after = std::time(nullptr);

  EXPECT_TRUE(registry->is_banned("192.168.2.74"));
  EXPECT_TRUE(registry->is_banned("2001:db8::1"));
  // This text is the start of a banned one, so a lookup that compared only the beginning would
  // find it.
  EXPECT_FALSE(registry->is_banned("192.168.2.7"));
  EXPECT_EQ(firewall.calls(), (strings{"prepend deny from 192.168.2.74 to any",
                                       "prepend deny from 2001:db8::1 to any"}));
  EXPECT_EQ(firewall.deny_rules_for("192.168.2.74"), 1);
  EXPECT_EQ(firewall.deny_rules_for("2001:db8::1"), 1);

  // The store holds one line per ban in the order they were made, so the lines can be checked by
  // position.
  const strings lines = read_lines(store);
  ASSERT_EQ(lines.size(), 2U);
  const _ban first = store::parse_line(lines[0], 0);
  EXPECT_EQ(first.ip, "192.168.2.74");
  EXPECT_GE(first.banned_at, before);
  EXPECT_LE(first.banned_at, after);
  EXPECT_EQ(store::parse_line(lines[1], 0).ip, "2001:db8::1");
}

TEST_F(BanTest, MappedAddressIsBannedAsIpv4AndRecordedAsWritten) {
  auto registry = make_registry();
  EXPECT_TRUE(registry->ban("::ffff:192.0.2.5"));
  EXPECT_TRUE(registry->is_banned("::ffff:192.0.2.5"));
  EXPECT_TRUE(registry->is_banned("192.0.2.5"));  // one address, whatever its spelling
  // The rule was prepended, so it stands at the front, before the allow rules.
  EXPECT_EQ(firewall.rules().front(), "deny from 192.0.2.5");
  // rfind with start 0 can match only at the beginning, so this asks whether the store starts with
  // the address as the caller wrote it, followed by the "-" that ends the address field.
  EXPECT_EQ(read_file(store).rfind("::ffff:192.0.2.5-", 0), 0U);
  EXPECT_TRUE(registry->unban(0));
  EXPECT_EQ(firewall.deny_rules_for("192.0.2.5"), 0);
}

TEST_F(BanTest, SpellingsOfOneAddressShareOneBanAndOneRule) {
  const struct {
    const char* first;
    const char* second;
    const char* rule;
  } cases[] = {
      {"198.51.100.4", "::ffff:198.51.100.4", "198.51.100.4"},
      {"::ffff:198.51.100.5", "198.51.100.5", "198.51.100.5"},
      {"2001:db8::1", "2001:0db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:2", "2001:db8::2", "2001:db8::2"},
  };
  auto registry = make_registry();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.first);
    const std::size_t calls = firewall.calls().size();
    ASSERT_TRUE(registry->ban(row.first));
    EXPECT_TRUE(registry->ban(row.second));  // already banned: nothing run
    EXPECT_EQ(firewall.calls().size(), calls + 1);
    EXPECT_EQ(firewall.calls().back(), std::string("prepend deny from ") + row.rule + " to any");
    EXPECT_TRUE(registry->is_banned(row.second));
    EXPECT_EQ(registry->bans().back().address, row.first);  // the record keeps its text
    // Lifting by the second spelling must find the record kept under the first and delete the rule
    // named by the canonical text.
    EXPECT_TRUE(registry->lift(row.second));
    EXPECT_FALSE(registry->is_banned(row.first));
    EXPECT_EQ(firewall.deny_rules_for(row.rule), 0);
  }
  EXPECT_TRUE(registry->bans().empty());
}

TEST_F(BanTest, FirewallIsGivenTheCanonicalText) {
  // 45 characters with an embedded IPv4 part: valid, but not how ufw takes it.
  const std::string address = "1111:2222:3333:4444:5555:6666:123.123.123.123";
  auto registry = make_registry();
  EXPECT_TRUE(registry->ban(address));
  EXPECT_EQ(firewall.calls(),
            strings{"prepend deny from 1111:2222:3333:4444:5555:6666:7b7b:7b7b to any"});
  const std::string canonical = "1111:2222:3333:4444:5555:6666:7b7b:7b7b";
  EXPECT_EQ(firewall.deny_rules_for(canonical), 1);
  EXPECT_EQ(read_file(store).rfind(address + "-", 0), 0U);
  EXPECT_TRUE(registry->unban(0));
  EXPECT_EQ(firewall.deny_rules_for(canonical), 0);
}

TEST_F(BanTest, WhitelistHoldsForEverySpellingOfItsAddresses) {
  auto registry = make_registry(1, 30, 2);
  registry->add_white_list("192.0.2.10");
  registry->add_white_list("2001:db8::10");
  registry->add_white_list("2001:0db8::20");  // an entry in a spelling of its own
  for (const char* spelling : {"::ffff:192.0.2.10", "::FFFF:c000:020a", "2001:0db8::10",
                               "2001:db8:0::10", "2001:db8::20"}) {
    SCOPED_TRACE(spelling);
    EXPECT_TRUE(registry->is_in_white_list(spelling));
    EXPECT_FALSE(registry->ban(spelling));
    // fail is called twice for each spelling: a whitelisted address is turned away every time, and
    // the empty list of bans below shows that repeated failures led to none.
    EXPECT_FALSE(registry->fail(spelling));
    EXPECT_FALSE(registry->fail(spelling));
  }
  EXPECT_TRUE(firewall.calls().empty());
  EXPECT_TRUE(registry->bans().empty());
}

TEST_F(BanTest, SecondBanOfOneAddressRunsNothing) {
  auto registry = make_registry();
  ASSERT_TRUE(registry->ban("192.168.2.74"));
  const std::string stored = read_file(store);
  EXPECT_TRUE(registry->ban("192.168.2.74"));
  EXPECT_EQ(firewall.calls().size(), 1U);
  EXPECT_EQ(sentrel_test_peer::banned(*registry).size(), 1U);
  // The bytes are compared whole, so neither a second line nor a new ban time in the first one
  // would pass.
  EXPECT_EQ(read_file(store), stored);
}

TEST_F(BanTest, RefusedAddressesLeaveNoTrace) {
  auto registry = make_registry();
  registry->add_white_list("192.0.2.1");
  // The rows are std::string so that one can hold a zero byte: its length 26 is 12 for the
  // address, 1 for the zero byte and 13 for "; touch pwned".
  const std::string refused[] = {
      "192.0.2.1",  // whitelisted
      "",
      "192.168.2.74 ",
      " 192.168.2.74",
      "192.168.2.1/24",  // host bits past the length: not a prefix
      "192.168.2.0/33",
      "192.0.2.0/24",  // holds the whitelisted address
      "192.168.2.74; rm -rf /",
      "192.168.2.74 && reboot",
      "192.168.2.74\nsudo ufw disable",
      "-192.168.2.74",
      "--dry-run",
      "$(touch pwned)",
      "`touch pwned`",
      "192.168.2.74|tee pwned",
      std::string("192.168.2.74\0; touch pwned", 26),
      "not an address",
  };
  for (const std::string& address : refused) {
    EXPECT_FALSE(registry->ban(address)) << address;
    EXPECT_FALSE(registry->is_banned(address)) << address;
  }
  EXPECT_TRUE(firewall.calls().empty());
  // The store file first appears when a ban is recorded, so its absence shows that none of these
  // texts got that far.
  EXPECT_FALSE(file_exists(store));
  EXPECT_FALSE(file_exists(dir.file("pwned")));
}

TEST_F(BanTest, FirewallRefusalStillRecordsTheBan) {
  using namespace std::string_literals;
  // Anything but a success answer fails the ban; the ban is kept all the
  // same so that it is lifted later like any other.
  const std::string answers[] = {"", "ERROR: Invalid position '1'\n",
                                 "Skipping inserting existing rule\n", "Rules updated\n",
                                 "Rule added\nRule added (v6)\n", "Rule added",
                                 // a success text, a zero byte, then an error
                                 "Rule added\n\0ERROR: Invalid position '1'\n"s};
  for (std::size_t row = 0; row < std::size(answers); ++row) {
    const std::string& answer = answers[row];
    firewall.set_answer(answer);
    auto registry = make_registry();
    const std::string address = "198.51.100." + std::to_string(row + 1);
    EXPECT_FALSE(registry->ban(address)) << answer;
    EXPECT_TRUE(registry->is_banned(address)) << answer;
    EXPECT_NE(read_file(store).find(address + "-"), std::string::npos) << answer;
  }
}

TEST_F(BanTest, UnwritableStoreStillBansInMemoryAndFirewall) {
  // The store's directory goes away under the running registry.
  const std::string before = dir.file("before");
  // The registry is built while the directory exists; the rename then leaves its store path
  // without a parent, so the file cannot be opened. Unlike removed write permission, this also
  // stops a test run as root.
  ASSERT_EQ(::mkdir(before.c_str(), 0700), 0);
  auto registry = std::make_unique<sentrel>(1, 30, 3, before + "/sentrel.db");
  ASSERT_EQ(::rename(before.c_str(), dir.file("after").c_str()), 0);
  // The result is false because the ban could not be stored, even though the record and the rule
  // are both in place.
  EXPECT_FALSE(registry->ban("192.168.2.74"));
  EXPECT_TRUE(registry->is_banned("192.168.2.74"));
  EXPECT_EQ(firewall.deny_rules_for("192.168.2.74"), 1);
}

TEST_F(BanTest, UnbanDeletesRuleRecordAndStoreLine) {
  auto registry = make_registry();
  ASSERT_TRUE(registry->ban("192.168.2.74"));
  ASSERT_TRUE(registry->ban("2001:db8::1"));
  EXPECT_TRUE(registry->unban(0));
  EXPECT_FALSE(registry->is_banned("192.168.2.74"));
  EXPECT_TRUE(registry->is_banned("2001:db8::1"));
  EXPECT_EQ(firewall.deny_rules_for("192.168.2.74"), 0);
  EXPECT_EQ(firewall.calls().back(), "delete deny from 192.168.2.74 to any");
  ASSERT_EQ(read_lines(store).size(), 1U);

  // Positions close up after a removal: the IPv6 ban was at 1 and is now at 0, so the same call
  // lifts it.
  EXPECT_TRUE(registry->unban(0));
  EXPECT_EQ(firewall.deny_rules_for("2001:db8::1"), 0);
  // An empty list leaves an empty store, not a missing one.
  EXPECT_TRUE(file_exists(store));
  EXPECT_EQ(read_file(store), "");
}

TEST_F(BanTest, UnbanPastTheEndRunsNothing) {
  auto registry = make_registry();
  ASSERT_TRUE(registry->ban("192.168.2.74"));
  EXPECT_FALSE(registry->unban(1));
  // The largest std::size_t: a bounds check that added one to it would wrap to 0 and let it
  // through.
  EXPECT_FALSE(registry->unban(static_cast<std::size_t>(-1)));
  EXPECT_EQ(firewall.calls().size(), 1U);
  EXPECT_TRUE(registry->is_banned("192.168.2.74"));
}

TEST_F(BanTest, FailedDeletionStillRemovesTheRecord) {
  auto registry = make_registry();
  ASSERT_TRUE(registry->ban("192.168.2.74"));
  // The answer changes only after the ban, which needs the normal success answer. The refused
  // deletion makes unban return false, yet the record and the store line go.
  firewall.set_answer("Could not delete non-existent rule\n");
  EXPECT_FALSE(registry->unban(0));
  EXPECT_FALSE(registry->is_banned("192.168.2.74"));
  EXPECT_EQ(read_file(store), "");
}

TEST_F(BanTest, UnbanRemovesTheRecordItReadEvenWhenItMoved) {
  // Two unbans at once: while the one for position 1 runs its command, the
  // one for position 0 finishes, so the record of the first moves to 0.
  auto registry = make_registry();
  for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    ASSERT_TRUE(registry->ban(address));
  }
  const std::size_t bans_made = firewall.calls().size();
  firewall.set_delay_ms(1000);
  std::thread later([&] { EXPECT_TRUE(registry->unban(1)); });
  // unban(0) must come after the other unban has picked its record and is held up in its command;
  // the extra call in the log is the sign of that. The delay is cleared afterwards so that the
  // second command finishes first.
  while (firewall.calls().size() == bans_made) {  // its command has started
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  firewall.set_delay_ms(0);
  EXPECT_TRUE(registry->unban(0));
  later.join();
  const std::vector<_ban> left = sentrel_test_peer::banned(*registry);
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].ip, "192.0.2.3");
  EXPECT_EQ(read_lines(store).size(), 1U);
  EXPECT_EQ(firewall.rules(),
            (strings{"deny from 192.0.2.3", "allow 22/tcp", "allow 22/tcp (v6)"}));
}

TEST_F(BanTest, ConcurrentBansOfOneAddressRunOneCommand) {
  // The delay keeps the first caller's command running while the other threads arrive, so they
  // meet a ban that is under way and not a finished one.
  firewall.set_delay_ms(300);
  auto registry = make_registry();
  std::atomic<int> accepted{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] { accepted += registry->ban("192.168.2.74") ? 1 : 0; });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  // Every caller is told true, including the seven that ran no command, since the address ends up
  // banned for them as well.
  EXPECT_EQ(accepted, 8);
  EXPECT_EQ(firewall.calls().size(), 1U);
  EXPECT_EQ(sentrel_test_peer::banned(*registry).size(), 1U);
  EXPECT_EQ(read_lines(store).size(), 1U);
}

TEST_F(BanTest, DestructionLeavesStoreAndRulesInPlace) {
  {
    // The inner scope destroys the registry before the checks. The single call in the log is the
    // ban itself, so the destructor sent no deletion.
    auto registry = make_registry();
    ASSERT_TRUE(registry->ban("192.168.2.74"));
  }
  EXPECT_EQ(read_lines(store).size(), 1U);
  EXPECT_EQ(firewall.deny_rules_for("192.168.2.74"), 1);
  EXPECT_EQ(firewall.calls().size(), 1U);
}

TEST_F(BanTest, WhitelistHoldsEachTextOnce) {
  auto registry = make_registry();
  registry->add_white_list("192.0.2.1");
  registry->add_white_list("192.0.2.1");
  registry->add_white_list(strings{"192.0.2.2", "192.0.2.1", "192.0.2.3", "192.0.2.2"});
  EXPECT_TRUE(registry->is_in_white_list("192.0.2.1"));
  EXPECT_TRUE(registry->is_in_white_list("192.0.2.3"));
  // With its leading blank this is no valid address, so it is compared as plain text and differs
  // from the entry.
  EXPECT_FALSE(registry->is_in_white_list(" 192.0.2.1"));
  EXPECT_FALSE(registry->is_in_white_list("192.0.2.4"));
  // An address matches in any spelling; other texts only as written.
  registry->add_white_list("::1");
  EXPECT_TRUE(registry->is_in_white_list("0::1"));
  registry->add_white_list("host.example");
  EXPECT_TRUE(registry->is_in_white_list("host.example"));
  EXPECT_FALSE(registry->is_in_white_list("HOST.example"));
}

TEST_F(BanTest, WhitelistingKeepsAnExistingBan) {
  auto registry = make_registry();
  ASSERT_TRUE(registry->ban("192.168.2.74"));
  registry->add_white_list("192.168.2.74");
  EXPECT_TRUE(registry->is_banned("192.168.2.74"));
  // The whitelist is consulted before the existing ban: a repeated ban of a banned address
  // otherwise returns true, but here it is refused while the old record stays.
  EXPECT_FALSE(registry->ban("192.168.2.74"));
}

}  // namespace
}  // namespace vekdor::testing
