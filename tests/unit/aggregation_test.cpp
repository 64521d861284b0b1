// Failures counted per prefix as well as per address: a prefix is banned
// once its window counts the limit from enough distinct addresses; one
// noisy host bans only itself unless the settings ask otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry_fixture.hpp"

namespace vekdor::testing {
namespace {

class AggregationTest : public registry_fixture {
 protected:
  std::unique_ptr<sentrel> make_aggregating(std::uint32_t min_addresses) {
    options settings;
    settings.db_path = store;
    settings.fail_limit = 3;
    settings.cut_connections = false;
    settings.ipv4_prefix_length = 24;
    settings.ipv6_prefix_length = 64;
    settings.prefix_min_addresses = min_addresses;
    return std::make_unique<sentrel>(settings);
  }
};

TEST_F(AggregationTest, PrefixIsBannedForManyAddressesAndNotForOneNoisyHost) {
  struct aggregation_case {
    const char* name;
    std::uint32_t min_addresses;
    std::vector<std::string> failures;
    std::vector<std::string> banned;  // what bans() holds after them
  };
  const std::vector<aggregation_case> cases = {
      {"three hosts of one /64",
       2,
       {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3"},
       {"2001:db8:1:2::/64"}},
      {"one noisy host",
       2,
       {"2001:db8:1:2::1", "2001:db8:1:2::1", "2001:db8:1:2::1"},
       {"2001:db8:1:2::1"}},
      {"one noisy host, the prefix asked for",
       1,
       {"203.0.113.9", "203.0.113.9", "203.0.113.9"},
       {"203.0.113.0/24"}},
      {"hosts of two prefixes", 2, {"203.0.113.1", "203.0.114.1", "203.0.113.2"}, {}},
      {"IPv4-mapped hosts count as IPv4",
       2,
       {"::ffff:198.51.100.1", "198.51.100.2", "::ffff:198.51.100.3"},
       {"198.51.100.0/24"}},
  };
  for (const aggregation_case& each : cases) {
    SCOPED_TRACE(each.name);
    auto registry = make_aggregating(each.min_addresses);
    for (const std::string& address : each.failures) {
      EXPECT_TRUE(registry->fail(address));
    }
    std::vector<std::string> banned;
    for (const ban_entry& ban : registry->bans()) {
      banned.push_back(ban.address);
      ASSERT_TRUE(registry->lift(ban.address));
    }
    EXPECT_EQ(banned, each.banned);
  }
}

// The whitelist wins: a prefix holding a whitelisted address is never
// banned by aggregation; its hosts are still banned one by one.
TEST_F(AggregationTest, PrefixOverTheWhitelistFallsBackToItsHosts) {
  auto registry = make_aggregating(2);
  registry->add_white_list("203.0.113.200");
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(registry->fail("203.0.113.1"));
    EXPECT_TRUE(registry->fail("203.0.113.2"));
  }
  EXPECT_FALSE(registry->is_banned("203.0.113.200"));
  EXPECT_TRUE(registry->is_banned("203.0.113.1"));
  EXPECT_TRUE(registry->is_banned("203.0.113.2"));
}

}  // namespace
}  // namespace vekdor::testing
