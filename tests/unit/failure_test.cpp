// Counting failed attempts and the ban at the limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"

namespace vekdor::testing {
namespace {

class FailTest : public registry_fixture {};

// One step of a sequence: 'f' fail, 'u' unfail, 'p' a sweeper failure pass
// after the window has run out.
struct sequence_case {
  const char* name;
  std::uint32_t limit;
  std::string steps;
  std::size_t bans_after;    // ban records at the end
  bool counter_left;         // a counter for the address at the end
  std::uint32_t count_left;  // its count, when there is one
};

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
    temp_dir store_dir;
    sentrel registry(1, 30, c.limit, store_dir.file("sentrel.db"));
    const std::string address = "203.0.113.9";
    for (const char step : c.steps) {
      if (step == 'f') {
        EXPECT_TRUE(registry.fail(address));
      } else if (step == 'u') {
        EXPECT_TRUE(registry.unfail(address));
      } else {
        ASSERT_TRUE(sentrel_test_peer::age_failure(registry, address, std::time_t{30} * 60));
        sentrel_test_peer::drop_expired_failures(registry);
      }
    }
    EXPECT_EQ(sentrel_test_peer::banned(registry).size(), c.bans_after);
    EXPECT_EQ(registry.is_banned(address), c.bans_after > 0);
    const auto failed = sentrel_test_peer::failed(registry);
    ASSERT_EQ(failed.count(address), c.counter_left ? 1U : 0U);
    if (c.counter_left) {
      EXPECT_EQ(failed.at(address).count, c.count_left);
    }
  }
}

TEST_F(FailTest, WhitelistedAddressIsNotCounted) {
  auto registry = make_registry(1, 30, 2);
  registry->add_white_list("203.0.113.9");
  EXPECT_FALSE(registry->fail("203.0.113.9"));
  EXPECT_FALSE(registry->fail("203.0.113.9"));
  EXPECT_TRUE(sentrel_test_peer::failed(*registry).empty());
  EXPECT_FALSE(registry->is_banned("203.0.113.9"));
  EXPECT_TRUE(firewall.calls().empty());
}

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

TEST_F(FailTest, InvalidAddressIsCountedButNeverReachesTheFirewall) {
  auto registry = make_registry(1, 30, 2);
  EXPECT_TRUE(registry->fail("1.2.3.4; reboot"));
  EXPECT_TRUE(registry->fail("1.2.3.4; reboot"));
  EXPECT_TRUE(sentrel_test_peer::failed(*registry).empty());
  EXPECT_TRUE(sentrel_test_peer::banned(*registry).empty());
  EXPECT_TRUE(firewall.calls().empty());
}

TEST_F(FailTest, FailureAfterTheWindowStillCountsUntilAPass) {
  auto registry = make_registry(1, 30, 3);
  EXPECT_TRUE(registry->fail("203.0.113.9"));
  EXPECT_TRUE(registry->fail("203.0.113.9"));
  ASSERT_TRUE(sentrel_test_peer::age_failure(*registry, "203.0.113.9", std::time_t{31} * 60));
  EXPECT_TRUE(registry->fail("203.0.113.9"));
  EXPECT_TRUE(registry->is_banned("203.0.113.9"));
}

TEST_F(FailTest, UnfailReportsWhetherThereWasACounter) {
  auto registry = make_registry();
  EXPECT_FALSE(registry->unfail("203.0.113.9"));
  EXPECT_TRUE(registry->fail("203.0.113.9"));
  EXPECT_TRUE(registry->unfail("203.0.113.9"));
  EXPECT_FALSE(registry->unfail("203.0.113.9"));
}

}  // namespace
}  // namespace vekdor::testing
