// The kernel-set firewall against the real nftables of the private
// namespace, through both of its runners, checked in the live sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "firewall/nft_netlink.hpp"
#include "firewall/nft_runner.hpp"
#include "firewall/nftables_backend.hpp"
#include "live_firewall.hpp"
#include "live_nftables.hpp"
#include "machine_needs.hpp"
#include "numbered_address.hpp"
#include "real_firewall_fixture.hpp"

namespace vekdor::testing {
namespace {

using firewall::nftables_backend;
using firewall::rule;
using strings = std::vector<std::string>;

constexpr const char* table = "sentrel";

std::vector<rule> rules_for(const strings& addresses) {
  std::vector<rule> rules;
  for (const std::string& address : addresses) {
    rules.push_back({address, std::time(nullptr) + 3600});
  }
  return rules;
}

// The paths a registry may take: libnftables in-process (this test runs as
// root, with CAP_NET_ADMIN), sudo -n nft with the batch on stdin, and the
// elements over netlink with the table set up through libnftables.
struct runner_case {
  const char* name;
  std::unique_ptr<firewall::nft_runner> (*make)();
  bool netlink = false;

  std::unique_ptr<firewall::nft_netlink> channel() const {
    if (!netlink) {
      return nullptr;
    }
    auto made = firewall::make_netlink(table);
    EXPECT_NE(made, nullptr) << "the library is built without libnftnl and libmnl";
    return made;
  }
};

std::unique_ptr<firewall::nft_runner> library() { return firewall::make_library_runner(); }

// Skips the current test where the library is built without libnftables
// (the in-process runner is then missing).
#define SKIP_WITHOUT_LIBNFTABLES()                                                   \
  do {                                                                               \
    if (!firewall::make_library_runner()) {                                          \
      GTEST_SKIP() << "needs libnftables: the library is built without it (Debian: " \
                      "libnftables-dev)";                                            \
    }                                                                                \
  } while (false)

std::unique_ptr<firewall::nft_runner> sudo_nft() {
  return firewall::make_command_runner({"sudo", "-n", "nft", "-f", "-"});
}

const runner_case runners[] = {
    {"libnftables", library}, {"sudo -n nft -f -", sudo_nft}, {"netlink", library, true}};

class RealNftables : public real_firewall_fixture {
 protected:
  // The live sets are read with the nft command.
  void SetUp() override {
    real_firewall_fixture::SetUp();
    SENTREL_SKIP_WITHOUT_PROGRAMS("nft");
  }
};

TEST_F(RealNftables, TableIsCreatedOnceAndLeftInPlace) {
  SKIP_WITHOUT_LIBNFTABLES();
  EXPECT_TRUE(firewall::holds_net_admin());
  for (const runner_case& runner : runners) {
    SCOPED_TRACE(runner.name);
    auto first = std::make_unique<nftables_backend>(
        table, runner.make(), firewall::table_claim::exclusive, runner.channel());
    const std::string created = table_listing();
    EXPECT_NE(created.find("type filter hook input priority filter - 10; policy accept;"),
              std::string::npos)
        << created;
    EXPECT_NE(created.find("ip saddr @banned_ipv4 drop"), std::string::npos) << created;
    EXPECT_NE(created.find("ip6 saddr @banned_ipv6 drop"), std::string::npos) << created;
    EXPECT_EQ(first->deny(rules_for({"192.0.2.1"})), std::vector<bool>{true});
    const std::string with_ban = table_listing();
    first.reset();
    EXPECT_EQ(table_listing(), with_ban) << "destruction leaves the table and its elements";
    nftables_backend second(table, runner.make(), firewall::table_claim::exclusive,
                            runner.channel());
    EXPECT_EQ(table_listing(), with_ban) << "a second construction changes nothing";
    EXPECT_EQ(second.allow(rules_for({"192.0.2.1"})), std::vector<bool>{true});
    EXPECT_EQ(table_listing(), created);
    shell_output("nft delete table inet sentrel");
  }
}

TEST_F(RealNftables, BansAndLiftsAreElementsOfTheLiveSets) {
  SKIP_WITHOUT_LIBNFTABLES();
  for (const runner_case& runner : runners) {
    SCOPED_TRACE(runner.name);
    nftables_backend backend(table, runner.make(), firewall::table_claim::exclusive,
                             runner.channel());
    EXPECT_EQ(backend.deny(rules_for({"192.0.2.1", "2001:0db8::0001", "::ffff:198.51.100.4",
                                      "0000:0000:0000:0000:0000:ffff:192.168.100.200",
                                      "not an address", "198.51.100.4"})),
              (std::vector<bool>{true, true, true, true, false, true}));
    EXPECT_EQ(set_elements(table, "banned_ipv4"),
              (strings{"192.0.2.1", "192.168.100.200", "198.51.100.4"}));
    EXPECT_EQ(set_elements(table, "banned_ipv6"), strings{"2001:db8::1"});
    EXPECT_EQ(backend.deny(rules_for({"192.0.2.1"})), std::vector<bool>{true})
        << "an address already in its set stays in force";

    // One transaction lifts them, an address the set does not hold included.
    EXPECT_EQ(backend.allow(rules_for({"192.0.2.1", "2001:db8::1", "203.0.113.9"})),
              (std::vector<bool>{true, true, true}));
    EXPECT_EQ(banned_elements(), (strings{"192.168.100.200", "198.51.100.4"}));
    shell_output("nft delete table inet sentrel");
  }
}

TEST_F(RealNftables, BanAfterTheTableWasRemovedSetsItUpAgain) {
  for (const runner_case& runner : runners) {
    SCOPED_TRACE(runner.name);
    nftables_backend backend(table, runner.make(), firewall::table_claim::exclusive,
                             runner.channel());
    shell_output("nft delete table inet sentrel");
    EXPECT_EQ(backend.deny(rules_for({"192.0.2.1"})), std::vector<bool>{true});
    EXPECT_EQ(banned_elements(), strings{"192.0.2.1"});
    shell_output("nft delete table inet sentrel");
  }
}

TEST_F(RealNftables, ReconcileAddsWhatIsMissingAndRemovesWhatTheStoreDoesNotHold) {
  for (const runner_case& runner : runners) {
    SCOPED_TRACE(runner.name);
    nftables_backend backend(table, runner.make(), firewall::table_claim::exclusive,
                             runner.channel());
    ASSERT_EQ(backend.deny(rules_for({"192.0.2.1", "192.0.2.2", "2001:db8::2"})),
              (std::vector<bool>{true, true, true}));
    // Behind the backend's back: one element added, one of its own removed.
    shell_output("nft add element inet sentrel banned_ipv4 '{ 203.0.113.7 }'");
    shell_output("nft add element inet sentrel banned_ipv6 '{ 2001:db8::77 }'");
    shell_output("nft delete element inet sentrel banned_ipv4 '{ 192.0.2.2 }'");
    backend.reconcile(rules_for({"192.0.2.2", "192.0.2.3", "2001:db8::3", "2001:db8::2"}));
    EXPECT_EQ(banned_elements(), (strings{"192.0.2.2", "192.0.2.3", "2001:db8::2", "2001:db8::3"}));
    EXPECT_NE(table_listing().find("timeout"), std::string::npos) << "timeouts are given";
    backend.reconcile({});
    EXPECT_EQ(banned_elements(), strings{});
    shell_output("nft delete table inet sentrel");
  }
}

// Read back, an element whose kernel timeout still covers its ban is left
// alone (a process restart finds its set intact and changes nothing); one
// whose timeout would end first, or that has none where the ban is short, is
// put right.
TEST_F(RealNftables, ReconcileOverNetlinkChangesOnlyWhatIsWrong) {
  nftables_backend backend(table, library(), firewall::table_claim::exclusive,
                           runners[2].channel());
  shell_output(
      "nft add element inet sentrel banned_ipv4 '{ 192.0.2.1 timeout 4100s, "
      "192.0.2.2 timeout 100s, 192.0.2.3 }'");
  shell_output("nft add element inet sentrel banned_ipv6 '{ 2001:db8::1 timeout 100s }'");
  const std::time_t hour = std::time(nullptr) + 3600;  // a fresh timeout: 4200 s
  backend.reconcile(
      {{"192.0.2.1", hour}, {"192.0.2.2", hour}, {"192.0.2.3", hour}, {"2001:db8::1", hour}});
  const std::string listing = shell_output("nft list set inet sentrel banned_ipv4") +
                              shell_output("nft list set inet sentrel banned_ipv6");
  EXPECT_NE(listing.find("192.0.2.1 timeout 1h8m20s"), std::string::npos) << "kept as it was:\n"
                                                                          << listing;
  // 4,200 s, or a second or two less where the clock ticked meanwhile.
  const auto fresh = [&](const std::string& address) {
    return std::regex_search(listing, std::regex(address + " timeout 1h(10m|9m5[0-9]s)"));
  };
  EXPECT_TRUE(fresh("192\\.0\\.2\\.2")) << listing;
  EXPECT_TRUE(fresh("2001:db8::1")) << listing;
  EXPECT_EQ(listing.find("192.0.2.3 timeout"), std::string::npos)
      << "an element without a timeout stays so: the sweeper lifts it\n"
      << listing;
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1"}));
}

// The wall clock steps back: the kernel's timeouts, given on a clock that
// does not step, would end before the bans; refresh_timeouts gives them the
// time the bans have left by the stepped clock.
std::time_t stepped_back() { return std::time(nullptr) - 1000; }

TEST_F(RealNftables, TimeoutsFollowTheWallClockBackThroughEitherPath) {
  for (const runner_case& runner : runners) {
    SCOPED_TRACE(runner.name);
    nftables_backend backend(table, runner.make(), firewall::table_claim::exclusive,
                             runner.channel());
    const std::time_t hour = std::time(nullptr) + 3600;
    const std::vector<rule> bans{{"192.0.2.1", hour}, {"2001:db8::1", hour}};
    ASSERT_EQ(backend.deny(bans), (std::vector<bool>{true, true}));
    EXPECT_FALSE(backend.timeouts_behind());
    backend.use_wall_clock(stepped_back);
    ASSERT_TRUE(backend.timeouts_behind()) << "4,200 s left in the kernel, 4,600 s of ban";
    ASSERT_TRUE(backend.refresh_timeouts(bans));
    EXPECT_FALSE(backend.timeouts_behind());
    const std::string listing = shell_output("nft list table inet sentrel");
    EXPECT_NE(listing.find("192.0.2.1 timeout 1h26m"), std::string::npos) << listing;
    EXPECT_NE(listing.find("2001:db8::1 timeout 1h26m"), std::string::npos) << listing;
    EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "2001:db8::1"}));
    shell_output("nft delete table inet sentrel");
  }
}

// A store of 100,000 bans goes into the empty sets through either runner
// (over netlink in several transactions, the set's hash table growing
// between them); a second reconcile, for a list that keeps 40,000 of them
// and has 60,000 new ones, takes the rest out and puts the new ones in
// (again more than one transaction's worth of steps).
TEST_F(RealNftables, ReconcileOverAHundredThousandBans) {
  SKIP_WITHOUT_LIBNFTABLES();
  const auto rules_from = [](std::size_t first, std::size_t count, strings& expected) {
    std::vector<rule> rules;
    expected.clear();
    for (std::size_t at = first; at < first + count; ++at) {
      rules.push_back({numbered_address(at), std::time(nullptr) + 3600});
      expected.push_back(numbered_address(at));
    }
    std::sort(expected.begin(), expected.end());
    return rules;
  };
  strings expected;
  strings moved_expected;
  const std::vector<rule> rules = rules_from(0, 100000, expected);
  const std::vector<rule> moved = rules_from(60000, 100000, moved_expected);
  for (const runner_case& runner : runners) {
    SCOPED_TRACE(runner.name);
    nftables_backend backend(table, runner.make(), firewall::table_claim::exclusive,
                             runner.channel());
    backend.reconcile(rules);
    EXPECT_EQ(set_elements(table, "banned_ipv4"), expected);
    backend.reconcile(moved);
    EXPECT_EQ(set_elements(table, "banned_ipv4"), moved_expected);
  }
}

// Both interval sets, IPv4 then IPv6, each sorted as nft lists them.
strings prefix_elements() {
  strings all = set_elements(table, "banned_ipv4_nets");
  const strings ipv6 = set_elements(table, "banned_ipv6_nets");
  all.insert(all.end(), ipv6.begin(), ipv6.end());
  return all;
}

// A prefix is an interval: the kernel finds its first and last address and
// neither neighbour just outside, in both families, at the top of the
// space too (where the interval has no end element), through every path;
// a lift takes the whole interval out. The whole space (/0) last, since it
// overlaps everything.
TEST_F(RealNftables, PrefixesCoverTheirFirstAndLastAddressAndNoNeighbour) {
  SKIP_WITHOUT_LIBNFTABLES();
  struct case_ {
    const char* prefix;
    const char* set;
    const char* first;
    const char* last;
    const char* below;  // null: nothing below it
    const char* above;  // null: the top of the space
  };
  const case_ cases[] = {
      {"203.0.113.0/24", "banned_ipv4_nets", "203.0.113.0", "203.0.113.255", "203.0.112.255",
       "203.0.114.0"},
      {"203.0.115.128/25", "banned_ipv4_nets", "203.0.115.128", "203.0.115.255", "203.0.115.127",
       "203.0.116.0"},
      {"::ffff:198.51.100.0/120", "banned_ipv4_nets", "198.51.100.0", "198.51.100.255",
       "198.51.99.255", "198.51.101.0"},
      {"255.255.255.0/24", "banned_ipv4_nets", "255.255.255.0", "255.255.255.255",
       "255.255.254.255", nullptr},
      {"0.0.0.0/8", "banned_ipv4_nets", "0.0.0.0", "0.255.255.255", nullptr, "1.0.0.0"},
      {"2001:db8:1:2::/64", "banned_ipv6_nets", "2001:db8:1:2::",
       "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:1:ffff:ffff:ffff:ffff", "2001:db8:1:3::"},
      {"ffff::/16", "banned_ipv6_nets", "ffff::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr},
  };
  const auto check = [](const case_& each) {
    SCOPED_TRACE(each.prefix);
    EXPECT_TRUE(set_covers(each.set, each.first));
    EXPECT_TRUE(set_covers(each.set, each.last));
    if (each.below != nullptr) {
      EXPECT_FALSE(set_covers(each.set, each.below));
    }
    if (each.above != nullptr) {
      EXPECT_FALSE(set_covers(each.set, each.above));
    }
  };
  for (const runner_case& runner : runners) {
    SCOPED_TRACE(runner.name);
    nftables_backend backend(table, runner.make(), firewall::table_claim::exclusive,
                             runner.channel());
    std::vector<rule> rules;
    for (const case_& each : cases) {
      rules.push_back({each.prefix, std::time(nullptr) + 3600});
    }
    ASSERT_EQ(backend.deny(rules), std::vector<bool>(rules.size(), true));
    EXPECT_EQ(prefix_elements(),
              (strings{"0.0.0.0/8", "198.51.100.0/24", "203.0.113.0/24", "203.0.115.128/25",
                       "255.255.255.0/24", "2001:db8:1:2::/64", "ffff::/16"}));
    for (const case_& each : cases) {
      check(each);
    }
    EXPECT_EQ(backend.deny(rules), std::vector<bool>(rules.size(), true))
        << "prefixes already in force stay so";
    EXPECT_EQ(backend.allow(rules), std::vector<bool>(rules.size(), true));
    EXPECT_EQ(prefix_elements(), strings{});
    EXPECT_EQ(backend.allow(rules), std::vector<bool>(rules.size(), true))
        << "a prefix that is not there counts as lifted";

    const std::vector<rule> everything = {{"0.0.0.0/0", std::time(nullptr) + 3600},
                                          {"::/0", std::time(nullptr) + 3600}};
    ASSERT_EQ(backend.deny(everything), (std::vector<bool>{true, true}));
    EXPECT_EQ(prefix_elements(), (strings{"0.0.0.0/0", "::/0"}));
    for (const char* address : {"0.0.0.0", "192.0.2.1", "255.255.255.255"}) {
      EXPECT_TRUE(set_covers("banned_ipv4_nets", address)) << address;
    }
    for (const char* address : {"::", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
      EXPECT_TRUE(set_covers("banned_ipv6_nets", address)) << address;
    }
    EXPECT_EQ(backend.allow(everything), (std::vector<bool>{true, true}));
    EXPECT_EQ(prefix_elements(), strings{});
    shell_output("nft delete table inet sentrel");
  }
}

// Over netlink the kernel refuses a prefix over another (NLM_F_EXCL), and
// the backend checks what the kernel does not: a prefix at the top of the
// space (a start alone) is refused while a prefix lies above its start.
// One put in by hand after the backend read its sets is found on the
// reading that the refusal brings. Nothing is changed by a refused call.
TEST_F(RealNftables, OverlappingPrefixesAreRefusedAndChangeNothing) {
  SKIP_WITHOUT_LIBNFTABLES();
  nftables_backend backend(table, library(), firewall::table_claim::exclusive,
                           runners[2].channel());
  const std::time_t hour = std::time(nullptr) + 3600;
  ASSERT_EQ(backend.deny({{"10.0.1.0/24", hour}, {"10.0.2.0/24", hour}}),
            (std::vector<bool>{true, true}))
      << "touching prefixes are two intervals";
  // By hand: a prefix, a range that ends where a prefix around it would
  // (its end element is the one that prefix would add), and one near the
  // top of the space.
  shell_output(
      "nft add element inet sentrel banned_ipv4_nets '{ 10.0.8.0/24, 10.0.12.128-10.0.12.255, "
      "250.0.0.0/24 }'");
  const strings before = prefix_elements();
  for (const char* wider : {"10.0.0.0/22", "10.0.1.0/25", "10.0.0.0/8", "0.0.0.0/0", "10.0.8.0/23",
                            "10.0.8.128/25", "10.0.12.0/24", "128.0.0.0/1"}) {
    SCOPED_TRACE(wider);
    EXPECT_EQ(backend.deny({{"192.0.2.0/24", hour}, {wider, hour}}),
              (std::vector<bool>{false, false}));
    EXPECT_EQ(prefix_elements(), before);
  }
  // A prefix by hand above the start of one that reaches the top, since the
  // backend last read its sets: the kernel would take the start alone.
  shell_output("nft add element inet sentrel banned_ipv4_nets '{ 254.0.0.0/24 }'");
  EXPECT_EQ(backend.deny({{"252.0.0.0/6", hour}}), std::vector<bool>{false});
  shell_output("nft delete element inet sentrel banned_ipv4_nets '{ 254.0.0.0/24 }'");
  EXPECT_EQ(prefix_elements(), before);

  // The backend's own prefix lifted and a wider one banned in its place,
  // in one transaction, beside a prefix it does not know of that the wider
  // one would hold: the kernel's own check (without NLM_F_EXCL) takes that
  // prefix's end for the wider one's and leaves crossed intervals.
  ASSERT_EQ(backend.deny({{"10.0.16.0/24", hour}}), std::vector<bool>{true});
  shell_output("nft add element inet sentrel banned_ipv4_nets '{ 10.0.17.0/24 }'");
  const strings known = prefix_elements();
  const auto [wider_denied, narrower_lifted] =
      backend.change({{"10.0.16.0/23", hour}}, {{"10.0.16.0/24", hour}});
  EXPECT_EQ(wider_denied, std::vector<bool>{false});
  EXPECT_EQ(narrower_lifted, std::vector<bool>{false});
  EXPECT_EQ(prefix_elements(), known);
  shell_output("nft delete element inet sentrel banned_ipv4_nets '{ 10.0.17.0/24 }'");
  ASSERT_EQ(backend.allow({{"10.0.16.0/24", hour}}), std::vector<bool>{true});
  EXPECT_EQ(prefix_elements(), before);

  EXPECT_TRUE(set_covers("banned_ipv4_nets", "10.0.1.255"));
  EXPECT_TRUE(set_covers("banned_ipv4_nets", "10.0.2.0"));
  EXPECT_FALSE(set_covers("banned_ipv4_nets", "10.0.3.0"));
  // A lift and a wider ban in one call: the removal first makes room.
  const auto [denied, lifted] =
      backend.change({{"10.0.0.0/22", hour}}, {{"10.0.1.0/24", hour}, {"10.0.2.0/24", hour}});
  EXPECT_EQ(denied, std::vector<bool>{true});
  EXPECT_EQ(lifted, (std::vector<bool>{true, true}));
  EXPECT_EQ(prefix_elements(),
            (strings{"10.0.0.0/22", "10.0.12.128/25", "10.0.8.0/24", "250.0.0.0/24"}));
}

// A prefix whose kernel timeout ended (a host program stopped past its
// bans' grace): the kernel lists the end of the expired interval without
// its start. A lift of it counts as done, and a ban puts it back whole.
TEST_F(RealNftables, PrefixWhoseTimeoutExpiredIsLiftedAndBannedAgain) {
  SKIP_WITHOUT_LIBNFTABLES();
  for (const runner_case& runner : runners) {
    SCOPED_TRACE(runner.name);
    nftables_backend backend(table, runner.make(), firewall::table_claim::exclusive,
                             runner.channel());
    const std::vector<rule> bans = {{"203.0.113.0/24", std::time(nullptr) + 3600},
                                    {"2001:db8:7::/48", std::time(nullptr) + 3600}};
    ASSERT_EQ(backend.deny(bans), (std::vector<bool>{true, true}));
    // Behind the backend's back, the same prefixes with a timeout of a second.
    shell_output(
        "nft delete element inet sentrel banned_ipv4_nets '{ 203.0.113.0/24 }' && "
        "nft add element inet sentrel banned_ipv4_nets '{ 203.0.113.0/24 timeout 1s }' && "
        "nft delete element inet sentrel banned_ipv6_nets '{ 2001:db8:7::/48 }' && "
        "nft add element inet sentrel banned_ipv6_nets '{ 2001:db8:7::/48 timeout 1s }' && "
        "sleep 1.5");
    EXPECT_FALSE(set_covers("banned_ipv4_nets", "203.0.113.1")) << "the kernel's timeout ended";
    EXPECT_EQ(backend.allow(bans), (std::vector<bool>{true, true}));
    EXPECT_EQ(prefix_elements(), strings{});
    ASSERT_EQ(backend.deny(bans), (std::vector<bool>{true, true}));
    EXPECT_EQ(prefix_elements(), (strings{"203.0.113.0/24", "2001:db8:7::/48"}));
    EXPECT_TRUE(set_covers("banned_ipv4_nets", "203.0.113.255"));
    EXPECT_TRUE(set_covers("banned_ipv6_nets", "2001:db8:7:ffff::1"));
    // Expired again, and banned again with the interval still listed.
    shell_output(
        "nft delete element inet sentrel banned_ipv4_nets '{ 203.0.113.0/24 }' && "
        "nft add element inet sentrel banned_ipv4_nets '{ 203.0.113.0/24 timeout 1s }' && "
        "sleep 1.5");
    ASSERT_EQ(backend.refresh_timeouts(bans), true);
    EXPECT_TRUE(set_covers("banned_ipv4_nets", "203.0.113.0"));
    const std::string listing = shell_output("nft list set inet sentrel banned_ipv4_nets");
    EXPECT_TRUE(std::regex_search(listing, std::regex("203.0.113.0/24 timeout 1h(10m|9m5[0-9]s)")))
        << listing;
    shell_output("nft delete table inet sentrel");
  }
}

// A reconcile puts the interval sets right: a prefix missing is added, one
// the rules do not hold is taken out, one with the wrong end (a /25 where
// the /24 is wanted) and a range that is no prefix are replaced; over
// netlink a prefix that is right already keeps its element and timeout.
TEST_F(RealNftables, ReconcileFindsPrefixesMissingExtraOrWithTheWrongEnd) {
  SKIP_WITHOUT_LIBNFTABLES();
  for (const runner_case& runner : runners) {
    SCOPED_TRACE(runner.name);
    nftables_backend backend(table, runner.make(), firewall::table_claim::exclusive,
                             runner.channel());
    shell_output(
        "nft add element inet sentrel banned_ipv4_nets '{ 203.0.113.0/25, 198.51.100.0/24 "
        "timeout 4100s, 192.0.2.0/24, 10.9.0.5-10.9.0.9 }'");
    shell_output(
        "nft add element inet sentrel banned_ipv6_nets '{ 2001:db8:5::/56, 2001:db8:9::/48, "
        "ffff::/16 timeout 4100s }'");
    const std::time_t hour = std::time(nullptr) + 3600;
    backend.reconcile({{"203.0.113.0/24", hour},
                       {"198.51.100.0/24", hour},
                       {"10.9.0.0/24", hour},
                       {"2001:db8:5::/48", hour},
                       {"ffff::/16", hour},
                       {"2001:db8:6::/48", hour},
                       {"192.0.2.7", hour}});
    EXPECT_EQ(prefix_elements(), (strings{"10.9.0.0/24", "198.51.100.0/24", "203.0.113.0/24",
                                          "2001:db8:5::/48", "2001:db8:6::/48", "ffff::/16"}));
    EXPECT_EQ(banned_elements(), strings{"192.0.2.7"});
    for (const char* inside : {"203.0.113.255", "10.9.0.0", "10.9.0.255"}) {
      EXPECT_TRUE(set_covers("banned_ipv4_nets", inside)) << inside;
    }
    for (const char* outside : {"192.0.2.0", "203.0.114.0", "10.9.1.0"}) {
      EXPECT_FALSE(set_covers("banned_ipv4_nets", outside)) << outside;
    }
    EXPECT_TRUE(set_covers("banned_ipv6_nets", "2001:db8:5:ff00::1"));
    EXPECT_FALSE(set_covers("banned_ipv6_nets", "2001:db8:9::1"));
    if (runner.netlink) {
      const std::string listing = shell_output("nft list table inet sentrel");
      EXPECT_NE(listing.find("198.51.100.0/24 timeout 1h8m20s"), std::string::npos) << listing;
      EXPECT_NE(listing.find("ffff::/16 timeout 1h8m20s"), std::string::npos) << listing;
    }
    backend.reconcile({});
    EXPECT_EQ(prefix_elements(), strings{});
    shell_output("nft delete table inet sentrel");
  }
}

TEST_F(RealNftables, BansStayInForceThroughUfwReloadDisableAndEnable) {
  SKIP_WITHOUT_LIBNFTABLES();
  nftables_backend backend(table, library());
  ASSERT_EQ(backend.deny(rules_for({"192.0.2.1", "2001:db8::1"})), (std::vector<bool>{true, true}));
  const std::string before = table_listing();
  for (const char* command : {"ufw reload", "ufw disable", "ufw --force enable", "ufw reload"}) {
    SCOPED_TRACE(command);
    shell_output(command);
    EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "2001:db8::1"}));
    EXPECT_NE(table_listing().find("ip saddr @banned_ipv4 drop"), std::string::npos);
  }
}

TEST_F(RealNftables, UnsafeTableNamesAndUnreachableNftAreRefused) {
  for (const std::string name : {"", "sentrel; flush ruleset", "sen trel", "1table"}) {
    SCOPED_TRACE(name);
    try {
      nftables_backend backend(name, sudo_nft());
      ADD_FAILURE() << "constructed";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::invalid_argument);
      EXPECT_NE(std::string(error.what()).find("not a safe table name"), std::string::npos);
    }
  }
  EXPECT_EQ(shell_output("nft list tables").find("inet"), std::string::npos)
      << "nothing ran for a refused name";

  try {
    nftables_backend backend(table, firewall::make_command_runner({"false"}));
    ADD_FAILURE() << "constructed";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what())
                  .find("cannot set up nftables table inet sentrel through "
                        "false: false exited with status 1"),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace vekdor::testing
