// Counting failed attempts and the ban at the limit.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"

namespace vekdor::testing {
namespace {

// Drives a registry through failed attempts and checks the counters, the ban records and the calls
// that reach the firewall. A first failure opens a counter, later ones raise it, and the one that
// reaches the limit removes the counter and bans the address. sentrel_test_peer shows the tables
// behind the public calls and moves a counter's window into the past, so no test has to wait for
// real time. The expected values depend on the order of the calls, since bans and counters carry
// over from one call to the next within a registry.
class FailTest : public registry_fixture {};

// One step of a sequence: 'f' fail, 'u' unfail, 'p' a sweeper failure pass
// after the window has run out.
struct sequence_case {
  const char* name;
  std::uint32_t limit;
  std::string steps;
  // Also gives the expected is_banned answer: more than zero records means the address is banned.
  std::size_t bans_after;    // ban records at the end
  bool counter_left;         // a counter for the address at the end
  std::uint32_t count_left;  // its count, when there is one
};

// The ban is looked at only when an existing counter is raised, so limits 0 and 1 act like 2: the
// first failure leaves a count of 1, the second bans. With limit 3, "ffff" bans at the third
// failure and drops the counter, and the fourth opens a new one at 1 beside the ban.
TEST_F(FailTest, CountsAndBansAtTheLimit) {
  const sequence_case cases[] = {
      {"limit 3, two failures", 3, "ff", 0, true, 2},
      {"limit 3, three failures", 3, "fff", 1, false, 0},
      {"limit 3, four failures", 3, "ffff", 1, true, 1},
      {"limit 0 never bans at the first", 0, "f", 0, true, 1},
      {"limit 0 bans at the second", 0, "ff", 1, false, 0},
      {"limit 1 never bans at the first", 1, "f", 0, true, 1},
      {"limit 1 bans at the second", 1, "ff", 1, false, 0},
      {"limit 2 bans at the second", 2, "ff", 1, false, 0},
      {"unfail opens a new window", 3, "ffuff", 0, true, 2},
      {"unfail then three", 3, "ffufff", 1, false, 0},
      {"pass after the window drops the counter", 3, "ffpf", 0, true, 1},
  };
  for (const sequence_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own for each case: the address is the same throughout, and a ban kept from an
    // earlier case would spoil the next. Declared before the registry, the directory also outlives
    // it.
    temp_dir store_dir;
    sentrel registry(1, 30, c.limit, store_dir.file("sentrel.db"));
    const std::string address = "203.0.113.9";
    for (const char step : c.steps) {
      if (step == 'f') {
        EXPECT_TRUE(registry.fail(address));
      } else if (step == 'u') {
        EXPECT_TRUE(registry.unfail(address));
      } else {
        // Moves the window's start back by the full 30 minutes the registry was given, so the pass
        // that follows finds it over. In "ffpf" the two failures vanish and the last one counts as
        // 1.
        ASSERT_TRUE(sentrel_test_peer::age_failure(registry, address, std::time_t{30} * 60));
        sentrel_test_peer::drop_expired_failures(registry);
      }
    }
    EXPECT_EQ(sentrel_test_peer::banned(registry).size(), c.bans_after);
    EXPECT_EQ(registry.is_banned(address), c.bans_after > 0);
    const auto failed = sentrel_test_peer::failed(registry);
    // Must stop the test on a mismatch, because at() below throws when there is no counter.
    ASSERT_EQ(failed.count(address), c.counter_left ? 1U : 0U);
    if (c.counter_left) {
      EXPECT_EQ(failed.at(address).count, c.count_left);
    }
  }
}

// Two failures at limit 2 would ban any other address. Here fail answers false and leaves no trace
// in the counters or the firewall.
TEST_F(FailTest, WhitelistedAddressIsNotCounted) {
  auto registry = make_registry(1, 30, 2);
  registry->add_white_list("203.0.113.9");
  EXPECT_FALSE(registry->fail("203.0.113.9"));
  EXPECT_FALSE(registry->fail("203.0.113.9"));
  EXPECT_TRUE(sentrel_test_peer::failed(*registry).empty());
  EXPECT_FALSE(registry->is_banned("203.0.113.9"));
  EXPECT_TRUE(firewall.calls().empty());
}

// The second failure reaches the limit and uses up the counter as usual, but the existing ban
// stands: still one record, and the single firewall call is the one ban made.
TEST_F(FailTest, AlreadyBannedAddressAddsNoSecondRecord) {
  auto registry = make_registry(1, 30, 2);
  ASSERT_TRUE(registry->ban("203.0.113.9"));
  EXPECT_TRUE(registry->fail("203.0.113.9"));
  EXPECT_EQ(sentrel_test_peer::failed(*registry).at("203.0.113.9").count, 1U);
  EXPECT_TRUE(registry->fail("203.0.113.9"));
  EXPECT_TRUE(sentrel_test_peer::failed(*registry).empty());
  EXPECT_EQ(sentrel_test_peer::banned(*registry).size(), 1U);
  EXPECT_EQ(firewall.calls().size(), 1U);
}

// A true from fail does not mean that something was counted. Each text is failed twice at limit 2,
// enough for a ban had it been given a counter.
TEST_F(FailTest, TextsThatCanNeverBeBannedAreNotCounted) {
  auto registry = make_registry(1, 30, 2);
  const std::string texts[] = {"1.2.3.4; reboot", "", "192.0.2.0/24", std::string(4096, 'x')};
  for (const std::string& text : texts) {
    EXPECT_TRUE(registry->fail(text));
    EXPECT_TRUE(registry->fail(text));
  }
  EXPECT_TRUE(sentrel_test_peer::failed(*registry).empty());
  EXPECT_TRUE(sentrel_test_peer::banned(*registry).empty());
  EXPECT_TRUE(firewall.calls().empty());
}

// Three spellings with one failure each reach limit 3 only if they meet in one counter; counted
// apart, each would stay at 1.
TEST_F(FailTest, SpellingsOfOneAddressShareOneCounter) {
  auto registry = make_registry(1, 30, 3);
  EXPECT_TRUE(registry->fail("2001:db8::9"));
  EXPECT_TRUE(registry->fail("2001:0db8::9"));
  EXPECT_TRUE(registry->fail("2001:DB8:0:0:0:0:0:9"));
  EXPECT_TRUE(registry->is_banned("2001:db8::9"));
  EXPECT_TRUE(sentrel_test_peer::failed(*registry).empty());
}

TEST_F(FailTest, CountersAreCappedDroppingTheOldestWindowsFirst) {
  vekdor::options settings;
  settings.fail_limit = 3;
  settings.db_path = store;
  settings.max_fail_counters = 4;
  vekdor::sentrel registry(settings);
  const char* addresses[] = {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4"};
  for (std::size_t at = 0; at < 4; ++at) {
    ASSERT_TRUE(registry.fail(addresses[at]));
    // 203.0.113.3 opened its window first, then .1, .4, .2.
    const std::time_t age[] = {300, 100, 400, 200};
    ASSERT_TRUE(sentrel_test_peer::age_failure(registry, addresses[at], age[at]));
  }
  ASSERT_TRUE(registry.fail("203.0.113.5"));  // a fifth counter: the oldest makes room
  auto failed = sentrel_test_peer::failed(registry);
  EXPECT_EQ(failed.size(), 4U);
  EXPECT_EQ(failed.count("203.0.113.3"), 0U);
  ASSERT_TRUE(registry.fail("203.0.113.1"));  // counting on an existing one drops nothing
  ASSERT_TRUE(registry.fail("203.0.113.6"));
  failed = sentrel_test_peer::failed(registry);
  EXPECT_EQ(failed.size(), 4U);
  EXPECT_EQ(failed.count("203.0.113.1"), 0U);
  EXPECT_EQ(failed.count("203.0.113.5"), 1U);
  EXPECT_EQ(failed.count("203.0.113.6"), 1U);

  settings.max_fail_counters = 0;  // no counters at all: fail never bans
  // The first registry is still alive on its own store, so the second gets another file.
  settings.db_path = dir.file("other.db");
  vekdor::sentrel uncounted(settings);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(uncounted.fail("203.0.113.7"));
  }
  EXPECT_TRUE(sentrel_test_peer::failed(uncounted).empty());
  EXPECT_FALSE(uncounted.is_banned("203.0.113.7"));
}

// fail does not check the window's age itself. The counter is 31 minutes old in a 30 minute
// window, yet with no pass in between the third failure still brings it to 3 and bans.
TEST_F(FailTest, FailureAfterTheWindowStillCountsUntilAPass) {
  auto registry = make_registry(1, 30, 3);
  EXPECT_TRUE(registry->fail("203.0.113.9"));
  EXPECT_TRUE(registry->fail("203.0.113.9"));
  ASSERT_TRUE(sentrel_test_peer::age_failure(*registry, "203.0.113.9", std::time_t{31} * 60));
  EXPECT_TRUE(registry->fail("203.0.113.9"));
  EXPECT_TRUE(registry->is_banned("203.0.113.9"));
}

// The second unfail is false because the first already removed the counter.
TEST_F(FailTest, UnfailReportsWhetherThereWasACounter) {
  auto registry = make_registry();
  EXPECT_FALSE(registry->unfail("203.0.113.9"));
  EXPECT_TRUE(registry->fail("203.0.113.9"));
  EXPECT_TRUE(registry->unfail("203.0.113.9"));
  EXPECT_FALSE(registry->unfail("203.0.113.9"));
}

}  // namespace
}  // namespace vekdor::testing
