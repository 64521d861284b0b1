// fail_all: the failures of many addresses counted in order, and the bans
// they make carried out together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "never_expires.hpp"
#include "registry_fixture.hpp"

namespace vekdor::testing {
namespace {

using outcome = sentrel::fail_outcome;

TEST_F(registry_fixture, FailAllCountsInOrderAndBansTogether) {
  auto registry = make_registry(never_expires_minutes, 30, 2);
  registry->add_white_list("203.0.113.0/24");
  ASSERT_TRUE(registry->ban("192.0.2.9"));
  ASSERT_TRUE(registry->fail("192.0.2.2"));  // one failure already counted

  const std::vector<std::string> failures = {
      "192.0.2.1",       // first failure: counted
      "203.0.113.5",     // whitelisted
      "192.0.2.2",       // reaches the limit
      "192.0.2.1",       // reaches the limit
      "not an address",  // nothing to count
      "192.0.2.9",       // banned already: reaching the limit bans nothing new
      "192.0.2.9",
      "::ffff:192.0.2.1",  // the same address as 192.0.2.1, counted afresh
  };
  const std::vector<outcome> expected = {
      outcome::counted, outcome::whitelisted, outcome::banned,  outcome::banned,
      outcome::counted, outcome::counted,     outcome::counted, outcome::counted,
  };
  EXPECT_EQ(registry->fail_all(failures), expected);
  EXPECT_TRUE(registry->is_banned("192.0.2.1"));
  EXPECT_TRUE(registry->is_banned("192.0.2.2"));
  EXPECT_FALSE(registry->is_banned("203.0.113.5"));
  EXPECT_EQ(firewall.deny_rules_for("192.0.2.1"), 1);
  EXPECT_EQ(firewall.deny_rules_for("192.0.2.2"), 1);
  EXPECT_EQ(firewall.deny_rules_for("192.0.2.9"), 1);
  EXPECT_EQ(registry->bans().size(), 3u);
  EXPECT_TRUE(registry->fail_all({}).empty());

  // A restart finds the batch's bans in the store.
  registry.reset();
  registry = make_registry(never_expires_minutes, 30, 2);
  EXPECT_TRUE(registry->is_banned("192.0.2.1"));
  EXPECT_TRUE(registry->is_banned("192.0.2.2"));
}

}  // namespace
}  // namespace vekdor::testing
