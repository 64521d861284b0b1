// A blocklist imported into the real kernel sets of the private namespace,
// imported again with entries dropped, added and widened, and loaded back
// from the store by a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "live_nftables.hpp"
#include "numbered_address.hpp"
#include "real_nftables_fixture.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::testing {
namespace {

using strings = std::vector<std::string>;

using RealNftablesBlocklist = real_nftables_fixture;

TEST_F(RealNftablesBlocklist, ImportAndReimportAreTheListsDifferenceInTheSets) {
  auto registry = make_nft_registry();
  ASSERT_TRUE(registry->ban("192.0.2.200"));  // the host's own ban, left alone
  const import_report first = registry->import_list(
      "drop",
      "; DROP\n192.0.2.1\n192.0.2.2 ; gone next time\n198.51.100.0/25\n2001:db8:1::/48\n"
      "2001:db8::7\n");
  EXPECT_EQ(first.added, 5U);
  ASSERT_TRUE(first.firewall_ok && first.store_ok);
  EXPECT_EQ(all_set_elements(), (strings{"192.0.2.1", "192.0.2.2", "192.0.2.200", "2001:db8::7",
                                         "198.51.100.0/25", "2001:db8:1::/48"}));

  // One transaction: the /25 makes room for the /24 that holds it.
  const import_report second = registry->import_list(
      "drop", "192.0.2.1\n198.51.100.0/24\n2001:db8:1::/48\n2001:db8::8\n203.0.113.0/24\n");
  EXPECT_EQ(second.lifted, 3U);
  EXPECT_EQ(second.added, 3U);
  EXPECT_EQ(second.kept, 2U);
  ASSERT_TRUE(second.firewall_ok && second.store_ok);
  const strings expected = {"192.0.2.1",       "192.0.2.200",    "2001:db8::8",
                            "198.51.100.0/24", "203.0.113.0/24", "2001:db8:1::/48"};
  EXPECT_EQ(all_set_elements(), expected);

  // A restart loads the list's bans from the store into an emptied table.
  registry.reset();
  shell_output("nft delete table inet sentrel");
  registry = make_nft_registry();
  EXPECT_EQ(all_set_elements(), expected);
  const std::vector<ban_entry> bans = registry->bans();
  EXPECT_EQ(std::count_if(bans.begin(), bans.end(),
                          [](const ban_entry& ban) { return ban.source == "drop"; }),
            5);
}

// An entry another list waited for passes to it when its holder drops it:
// its element, address or prefix, stays in the set throughout.
TEST_F(RealNftablesBlocklist, EntryPassedToTheListWaitingForItStaysInTheSet) {
  auto registry = make_nft_registry();
  const std::string entries = "192.0.2.1\n198.51.100.0/24\n2001:db8:1::/48\n";
  ASSERT_EQ(registry->import_list("first", entries + "192.0.2.9\n").added, 4U);
  ASSERT_EQ(registry->import_list("second", entries).skipped.size(), 3U);
  const import_report dropped = registry->import_list("first", "192.0.2.9\n");
  EXPECT_EQ(dropped.lifted, 3U);
  ASSERT_TRUE(dropped.firewall_ok && dropped.store_ok);
  EXPECT_EQ(all_set_elements(),
            (strings{"192.0.2.1", "192.0.2.9", "198.51.100.0/24", "2001:db8:1::/48"}));
  const std::vector<ban_entry> bans = registry->bans();
  EXPECT_EQ(std::count_if(bans.begin(), bans.end(),
                          [](const ban_entry& ban) { return ban.source == "second"; }),
            3);
}

// Entries inside a wider ban, and a prefix that held a narrower one, go into
// the set in the one transaction that lifts what stopped them: the kernel's
// interval set takes the wider element out and the narrower ones in.
TEST_F(RealNftablesBlocklist, EntriesWaitingForAWiderBanGoInWithItsLift) {
  auto registry = make_nft_registry();
  ASSERT_TRUE(registry->ban("198.51.100.0/24"));
  ASSERT_EQ(registry->import_list("wide", "2001:db8::/32\n192.0.2.7\n").added, 2U);
  ASSERT_TRUE(registry->ban("203.0.113.0/25"));
  ASSERT_EQ(registry
                ->import_list("inner",
                              "198.51.100.1\n198.51.100.128/25\n2001:db8:1::/48\n"
                              "203.0.113.0/24\n")
                .skipped.size(),
            4U);
  EXPECT_TRUE(registry->lift("198.51.100.0/24"));
  const import_report dropped = registry->import_list("wide", "192.0.2.7\n");
  EXPECT_EQ(dropped.lifted, 1U);
  ASSERT_TRUE(dropped.firewall_ok && dropped.store_ok);
  EXPECT_TRUE(registry->lift("203.0.113.0/25"));
  EXPECT_EQ(all_set_elements(), (strings{"192.0.2.7", "198.51.100.1", "198.51.100.128/25",
                                         "203.0.113.0/24", "2001:db8:1::/48"}));
  const std::vector<ban_entry> bans = registry->bans();
  EXPECT_EQ(std::count_if(bans.begin(), bans.end(),
                          [](const ban_entry& ban) { return ban.source == "inner"; }),
            4);
}

// A list the size of a small download: the kernel holds every entry, and a
// re-import with a hundredth of it changed changes only that.
TEST_F(RealNftablesBlocklist, TwentyThousandEntriesAndAReimportOfAHundredth) {
  const std::size_t count = 20000;
  std::string list;
  for (std::size_t at = 0; at < count; ++at) {
    list += numbered_address(at) + " # seen\n";
  }
  auto registry = make_nft_registry();
  ASSERT_EQ(registry->import_list("big", list).added, count);
  EXPECT_EQ(set_elements("sentrel", "banned_ipv4").size(), count);
  std::string changed;
  for (std::size_t at = count / 100; at < count + count / 100; ++at) {
    changed += numbered_address(at) + '\n';
  }
  const import_report report = registry->import_list("big", changed);
  EXPECT_EQ(report.lifted, count / 100);
  EXPECT_EQ(report.added, count / 100);
  const strings elements = set_elements("sentrel", "banned_ipv4");
  EXPECT_EQ(elements.size(), count);
  EXPECT_FALSE(std::binary_search(elements.begin(), elements.end(), numbered_address(0)));
  EXPECT_TRUE(registry->is_banned(numbered_address(count)));
}

}  // namespace
}  // namespace vekdor::testing
