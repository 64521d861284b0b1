// Failed attempts up to the limit, ending in one real deny rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_firewall.hpp"
#include "real_firewall_fixture.hpp"

namespace vekdor::testing {
namespace {

using strings = std::vector<std::string>;

class RealFail : public real_firewall_fixture {};

TEST_F(RealFail, ThirdFailureMakesOneRealRule) {
  auto registry = make_registry(1, 30, 3);
  const std::string address = "203.0.113.9";
  const strings chain = user_chain(ip_family::ipv4);
  const firewall_snapshot before = take_snapshot();

  EXPECT_TRUE(registry->fail(address));
  EXPECT_TRUE(registry->fail(address));
  EXPECT_EQ(changes(before, take_snapshot()), "");
  EXPECT_TRUE(registry->fail(address));
  EXPECT_TRUE(registry->is_banned(address));
  EXPECT_EQ(user_chain(ip_family::ipv4), with_drop_rule_first(chain, address));

  // A new window reaches the limit again; the address is banned already.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(registry->fail(address));
  }
  EXPECT_EQ(user_chain(ip_family::ipv4), with_drop_rule_first(chain, address));
  EXPECT_EQ(occurrences(numbered_rules(), deny_rule(address)), 1U);
}

}  // namespace
}  // namespace vekdor::testing
