// Bans of prefixes against the stand-in firewall: one rule per prefix, the
// addresses it covers, what it refuses, the store and the restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry_fixture.hpp"

namespace vekdor::testing {
namespace {

using strings = std::vector<std::string>;

class PrefixBanTest : public registry_fixture {};

// The first and last address inside each prefix are covered, the
// neighbours just outside are not, in both families and as IPv4-mapped.
TEST_F(PrefixBanTest, PrefixCoversItsAddressesAndNoNeighbour) {
  struct prefix_case {
    const char* prefix;
    strings inside;
    strings outside;
  };
  const prefix_case cases[] = {
      {"203.0.113.0/24",
       {"203.0.113.0", "203.0.113.255", "::ffff:203.0.113.7"},
       {"203.0.112.255", "203.0.114.0", "::ffff:203.0.114.0"}},
      {"2001:db8:1:2::/64",
       {"2001:db8:1:2::", "2001:db8:1:2:ffff:ffff:ffff:ffff"},
       {"2001:db8:1:1:ffff:ffff:ffff:ffff", "2001:db8:1:3::"}},
      {"::ffff:198.51.100.0/120", {"198.51.100.0", "198.51.100.255"}, {"198.51.101.0"}},
  };
  auto registry = make_registry();
  for (const prefix_case& each : cases) {
    SCOPED_TRACE(each.prefix);
    ASSERT_TRUE(registry->ban(each.prefix));
    EXPECT_TRUE(registry->is_banned(each.prefix));
    for (const std::string& address : each.inside) {
      EXPECT_TRUE(registry->is_banned(address)) << address;
    }
    for (const std::string& address : each.outside) {
      EXPECT_FALSE(registry->is_banned(address)) << address;
    }
  }
  EXPECT_EQ(firewall.calls(), (strings{"prepend deny from 203.0.113.0/24 to any",
                                       "prepend deny from 2001:db8:1:2::/64 to any",
                                       "prepend deny from 198.51.100.0/24 to any"}));

  // An address or a narrower prefix inside is banned already: nothing runs.
  EXPECT_TRUE(registry->ban("203.0.113.9"));
  EXPECT_TRUE(registry->ban("2001:db8:1:2:3::/80"));
  EXPECT_EQ(firewall.calls().size(), 3U);

  // The store keeps the prefixes as written; a restart covers the same.
  registry.reset();
  registry = make_registry();
  EXPECT_EQ(registry->bans().size(), 3U);
  EXPECT_EQ(registry->bans()[2].address, "::ffff:198.51.100.0/120");
  EXPECT_TRUE(registry->is_banned("203.0.113.200"));
  EXPECT_TRUE(registry->lift("203.0.113.0/24"));
  EXPECT_FALSE(registry->is_banned("203.0.113.200"));
  EXPECT_TRUE(registry->lift("198.51.100.0/24")) << "any spelling of the prefix lifts it";
  EXPECT_EQ(firewall.calls().back(), "delete deny from 198.51.100.0/24 to any");
}

// A prefix that holds a whitelisted address is refused (the whitelist wins,
// and a ban that left holes would not be what its rule says); so is one that
// holds a narrower banned prefix, which the kernel's interval set could not
// hold beside it. Neither runs anything or leaves a record.
TEST_F(PrefixBanTest, PrefixOverAWhitelistedAddressOrANarrowerBanIsRefused) {
  auto registry = make_registry();
  registry->add_white_list("10.1.2.3");
  registry->add_white_list("2001:db8:ff::/48");
  ASSERT_TRUE(registry->ban("198.51.100.0/25"));
  const std::size_t calls = firewall.calls().size();
  for (const char* prefix : {"10.0.0.0/8", "10.1.2.0/24", "0.0.0.0/0", "2001:db8::/32",
                             "2001:db8:ff:1::/64", "198.51.100.0/24"}) {
    EXPECT_FALSE(registry->ban(prefix)) << prefix;
    EXPECT_FALSE(registry->is_banned(prefix)) << prefix;
  }
  EXPECT_EQ(firewall.calls().size(), calls);
  EXPECT_EQ(registry->bans().size(), 1U);
  EXPECT_TRUE(registry->ban("10.1.3.0/24")) << "a neighbour of the whitelisted address";
}

}  // namespace
}  // namespace vekdor::testing
