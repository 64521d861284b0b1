// The registry with the kernel-set firewall against the real nftables of the
// private namespace: its bans and lifts in the live sets, its restart
// reconciling the sets with the store, and a ban stopping a peer's traffic.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "firewall/nftables_backend.hpp"
#include "live_firewall.hpp"
#include "live_nftables.hpp"
#include "machine_needs.hpp"
#include "numbered_address.hpp"
#include "peer_host.hpp"
#include "real_nftables_fixture.hpp"
#include "sentrel_test_peer.hpp"
#include "temp_dir.hpp"

namespace vekdor::testing {
namespace {

using strings = std::vector<std::string>;
using namespace std::chrono_literals;

class RealNftablesRegistry : public real_nftables_fixture {
 protected:
  // A store of these addresses, banned a minute ago, as the store file
  // holds them.
  void write_store(const strings& addresses) {
    std::string contents;
    const std::string banned_at = std::to_string(std::time(nullptr) - 60);
    for (const std::string& address : addresses) {
      contents.append(address).append("-").append(banned_at).append("\n");
    }
    write_file(store, contents);
  }
};

TEST_F(RealNftablesRegistry, BansAndLiftsAreElementsAndUfwIsLeftAlone) {
  const firewall_snapshot before = take_snapshot();
  auto registry = make_nft_registry();
  EXPECT_TRUE(registry->ban("2001:0db8::0001"));
  EXPECT_TRUE(registry->ban("::ffff:192.0.2.5"));
  EXPECT_TRUE(registry->ban("192.0.2.5")) << "the same address as the firewall names it";
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.5", "2001:db8::1"}));
  EXPECT_EQ(changes(before, take_snapshot()), "") << "no ufw rule for a kernel-set ban";

  EXPECT_TRUE(registry->lift("2001:db8::1"));
  EXPECT_EQ(banned_elements(), strings{"192.0.2.5"});
  registry.reset();
  EXPECT_EQ(banned_elements(), strings{"192.0.2.5"}) << "destruction leaves the bans in force";
}

// The wall clock steps back by 1,000 s after a ban of an hour: the kernel's
// timeout (4,200 s, on a clock that does not step) would end 400 s before the
// ban does. The sweeper's pass gives the element the time the ban has left
// by the stepped clock, plus the grace; a pass with the clock where it was
// changes nothing.
std::time_t clock_stepped_back() { return std::time(nullptr) - 1000; }

TEST_F(RealNftablesRegistry, SweeperPassKeepsTimeoutsAheadOfAWallClockSteppedBack) {
  auto registry = make_nft_registry();
  ASSERT_TRUE(registry->ban("192.0.2.7"));
  ASSERT_TRUE(registry->ban("2001:db8::7"));
  sentrel_test_peer::keep_firewall_timeouts(*registry);
  const std::string before = shell_output("nft list table inet sentrel");
  EXPECT_TRUE(std::regex_search(before, std::regex("192\\.0\\.2\\.7 timeout 1h(10m|9m5[0-9]s)")))
      << before;

  auto& backend =
      dynamic_cast<firewall::nftables_backend&>(sentrel_test_peer::firewall_backend(*registry));
  backend.use_wall_clock(clock_stepped_back);
  sentrel_test_peer::keep_firewall_timeouts(*registry);
  const std::string after = shell_output("nft list table inet sentrel");
  EXPECT_NE(after.find("192.0.2.7 timeout 1h26m"), std::string::npos) << after;
  EXPECT_NE(after.find("2001:db8::7 timeout 1h26m"), std::string::npos) << after;
  EXPECT_TRUE(registry->ban("192.0.2.8")) << "bans go on after the pass";
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.7", "192.0.2.8", "2001:db8::7"}));
}

// Switching the firewall under a store moves its bans: from ufw to the
// kernel set and back, every stored ban in force in the new firewall and
// gone from the old one, and the store's firewall record following.
TEST_F(RealNftablesRegistry, SwitchingFirewallsMovesTheStoredBans) {
  const firewall_snapshot before = take_snapshot();
  const strings banned = {"192.0.2.5", "2001:db8::7"};
  const std::string record = store + ".firewall";
  {
    auto ufw = make_registry(60);
    for (const std::string& address : banned) {
      ASSERT_TRUE(ufw->ban(address));
    }
  }
  EXPECT_EQ(read_file(record), "ufw\n");
  ASSERT_EQ(occurrences(numbered_rules(), deny_rule("192.0.2.5")), 1U);

  auto nft = make_nft_registry();
  EXPECT_EQ(banned_elements(), banned);
  EXPECT_EQ(changes(before, take_snapshot()), "") << "the old ufw rules are gone";
  EXPECT_EQ(read_file(record), "nftables sentrel\n");
  EXPECT_TRUE(nft->is_banned("192.0.2.5"));
  nft.reset();

  // And back: the ufw rules return, the table goes.
  auto ufw = make_registry(60);
  for (const std::string& address : banned) {
    EXPECT_EQ(occurrences(numbered_rules(), deny_rule(address)), 1U) << address;
  }
  EXPECT_EQ(shell_output("nft list tables | grep -c 'inet sentrel$' || true"), "0\n")
      << "the old table is dropped";
  EXPECT_EQ(read_file(record), "ufw\n");
  // Another start on the same firewall moves nothing.
  ufw.reset();
  ufw = make_registry(60);
  EXPECT_EQ(occurrences(numbered_rules(), deny_rule("192.0.2.5")), 1U);
}

// Many threads ban at once, each address twice in its two spellings: the
// batches leave every address recorded once, stored once and in the live set.
TEST_F(RealNftablesRegistry, ConcurrentBansAreRecordedStoredAndInTheSetOnce) {
  constexpr std::size_t address_count = 256;
  constexpr std::size_t thread_count = 32;
  const strings addresses = numbered_addresses(address_count);
  auto registry = make_nft_registry();

  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (std::size_t t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      // Thread t and thread t + 16 take the same addresses, one of them in
      // the IPv4-mapped spelling.
      const bool mapped = t >= thread_count / 2;
      for (std::size_t at = t % (thread_count / 2); at < address_count; at += thread_count / 2) {
        const std::string text = (mapped ? "::ffff:" : "") + addresses[at];
        if (!registry->ban(text)) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(refused.load(), 0);

  strings expected = addresses;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(banned_elements(), expected);

  strings recorded;
  for (const ban_entry& ban : registry->bans()) {
    recorded.push_back(canonical_ip(ban.address));
  }
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, expected) << "one record per address";

  strings stored;
  for (const std::string& line : read_lines(store)) {
    stored.push_back(canonical_ip(line.substr(0, line.find('-'))));
  }
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected) << "one store line per address";
}

TEST_F(RealNftablesRegistry, RestartPutsTheStoredBansInAndTakesTheRestOut) {
  make_nft_registry().reset();
  shell_output("nft add element inet sentrel banned_ipv4 '{ 203.0.113.7 }'");
  shell_output("nft add element inet sentrel banned_ipv6 '{ 2001:db8::7 }'");
  write_store({"192.0.2.1", "2001:db8::2", "::ffff:198.51.100.3"});
  auto registry = make_nft_registry();
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "198.51.100.3", "2001:db8::2"}));
  EXPECT_TRUE(registry->is_banned("198.51.100.3"));
}

TEST_F(RealNftablesRegistry, RestartOverAHundredThousandStoredBans) {
  write_store(numbered_addresses(100000));
  auto registry = make_nft_registry();
  strings expected = numbered_addresses(100000);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(set_elements("sentrel", "banned_ipv4"), expected);
  EXPECT_TRUE(registry->ban("192.0.2.1"));
  EXPECT_TRUE(registry->is_banned("10.1.134.159"));
}

// A ban whose record has expired but not been swept still has its element
// (the kernel's timeout runs ten minutes past the ban): banning the address
// again renews the ban, and the element gets the new ban's timeout.
TEST_F(RealNftablesRegistry, RenewedBanRefreshesItsElementsTimeout) {
  const std::time_t ended = std::time(nullptr) - 3600;
  write_file(store, "192.0.2.1-" + std::to_string(ended - 3600) + "\n2001:db8::1-" +
                        std::to_string(ended - 3600) + "\n");
  auto registry = make_nft_registry();
  const std::string before = shell_output("nft list table inet sentrel");
  EXPECT_NE(before.find("192.0.2.1 timeout 10m"), std::string::npos) << before;
  EXPECT_TRUE(registry->ban("192.0.2.1"));
  EXPECT_TRUE(registry->ban("2001:db8::1"));
  const std::string after = shell_output("nft list table inet sentrel");
  EXPECT_NE(after.find("192.0.2.1 timeout 1h10m"), std::string::npos) << after;
  EXPECT_NE(after.find("2001:db8::1 timeout 1h10m"), std::string::npos) << after;
  sentrel_test_peer::lift_expired_bans(*registry);
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "2001:db8::1"}));
  EXPECT_TRUE(registry->is_banned("192.0.2.1"));
}

// Prefixes are intervals in sets of their own: the kernel drops the first
// and last address inside, and an address just outside stays out of every
// set; an IPv4-mapped prefix is its IPv4 prefix. A lift takes the interval
// out. Addresses and prefixes live side by side, one inside the other.
TEST_F(RealNftablesRegistry, PrefixesAreIntervalsInBothFamilies) {
  auto registry = make_nft_registry();
  ASSERT_TRUE(registry->ban("203.0.113.5"));
  ASSERT_TRUE(registry->ban("203.0.113.0/24"));
  ASSERT_TRUE(registry->ban("2001:db8:1:2::/64"));
  ASSERT_TRUE(registry->ban("::ffff:198.51.100.0/120"));
  EXPECT_EQ(set_elements("sentrel", "banned_ipv4_nets"),
            (strings{"198.51.100.0/24", "203.0.113.0/24"}));
  EXPECT_EQ(set_elements("sentrel", "banned_ipv6_nets"), strings{"2001:db8:1:2::/64"});
  EXPECT_EQ(banned_elements(), strings{"203.0.113.5"});
  for (const char* inside : {"203.0.113.0", "203.0.113.255", "198.51.100.0", "198.51.100.255"}) {
    EXPECT_TRUE(set_covers("banned_ipv4_nets", inside)) << inside;
  }
  for (const char* outside : {"203.0.112.255", "203.0.114.0", "198.51.99.255", "198.51.101.0"}) {
    EXPECT_FALSE(set_covers("banned_ipv4_nets", outside)) << outside;
  }
  for (const char* inside : {"2001:db8:1:2::", "2001:db8:1:2:ffff:ffff:ffff:ffff"}) {
    EXPECT_TRUE(set_covers("banned_ipv6_nets", inside)) << inside;
  }
  for (const char* outside : {"2001:db8:1:1:ffff:ffff:ffff:ffff", "2001:db8:1:3::"}) {
    EXPECT_FALSE(set_covers("banned_ipv6_nets", outside)) << outside;
  }
  ASSERT_TRUE(registry->lift("203.0.113.0/24"));
  EXPECT_EQ(set_elements("sentrel", "banned_ipv4_nets"), strings{"198.51.100.0/24"});
  // At the top of the space an interval is its start alone.
  ASSERT_TRUE(registry->ban("255.255.255.0/24"));
  ASSERT_TRUE(registry->ban("ffff::/16"));
  EXPECT_TRUE(set_covers("banned_ipv4_nets", "255.255.255.255"));
  EXPECT_FALSE(set_covers("banned_ipv4_nets", "255.255.254.255"));
  EXPECT_TRUE(set_covers("banned_ipv6_nets", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
  registry.reset();
  shell_output("nft delete element inet sentrel banned_ipv4_nets '{ 198.51.100.0/24 }'");
  registry = make_nft_registry();  // a restart puts the stored prefixes back
  EXPECT_EQ(set_elements("sentrel", "banned_ipv4_nets"),
            (strings{"198.51.100.0/24", "255.255.255.0/24"}));
  EXPECT_EQ(set_elements("sentrel", "banned_ipv6_nets"),
            (strings{"2001:db8:1:2::/64", "ffff::/16"}));

  // The whole space is a prefix too, banned once no narrower one is.
  EXPECT_FALSE(registry->ban("0.0.0.0/0")) << "it holds the narrower bans";
  for (const char* prefix : {"198.51.100.0/24", "255.255.255.0/24"}) {
    ASSERT_TRUE(registry->lift(prefix));
  }
  ASSERT_TRUE(registry->ban("0.0.0.0/0"));
  EXPECT_TRUE(registry->is_banned("192.0.2.77"));
  EXPECT_TRUE(set_covers("banned_ipv4_nets", "0.0.0.0"));
  EXPECT_TRUE(set_covers("banned_ipv4_nets", "255.255.255.255"));
  ASSERT_TRUE(registry->lift("0.0.0.0/0"));
  EXPECT_EQ(set_elements("sentrel", "banned_ipv4_nets"), strings{});
}

// Real traffic: a banned prefix stops the peer, whatever its address inside,
// and one beside the peer's address does not.
TEST_F(RealNftablesRegistry, BannedPrefixStopsThePeer) {
  peer_host peer;
  auto registry = make_nft_registry();
  const std::pair<ip_family, const char*> prefixes[] = {{ip_family::ipv4, "198.51.100.0/24"},
                                                        {ip_family::ipv6, "2001:db8:51::/64"}};
  // Prefixes just below the peer's address and just past its pair of
  // addresses (198.51.100.2 and .3) leave it through; the pair's own stops it.
  const std::pair<ip_family, std::vector<const char*>> neighbours[] = {
      {ip_family::ipv4, {"198.51.100.0/31", "198.51.100.4/30"}},
      {ip_family::ipv6, {"2001:db8:51::/127", "2001:db8:51::4/126"}}};
  const std::pair<ip_family, const char*> pairs[] = {{ip_family::ipv4, "198.51.100.2/31"},
                                                     {ip_family::ipv6, "2001:db8:51::2/127"}};
  for (const auto& [family, nets] : neighbours) {
    for (const char* net : nets) {
      ASSERT_TRUE(registry->ban(net)) << net;
    }
    EXPECT_TRUE(peer.can_connect(family)) << "a neighbouring prefix stopped the peer";
  }
  for (const auto& [family, pair] : pairs) {
    ASSERT_TRUE(registry->ban(pair));
    EXPECT_FALSE(peer.can_connect(family, 1s)) << pair << " let a new connection through";
    ASSERT_TRUE(registry->lift(pair));
  }
  for (const auto& [family, nets] : neighbours) {
    for (const char* net : nets) {
      ASSERT_TRUE(registry->lift(net)) << net;
    }
  }
  for (const auto& [family, prefix] : prefixes) {
    SCOPED_TRACE(prefix);
    ASSERT_TRUE(peer.can_connect(family)) << "no connection from the peer before the ban";
    ASSERT_TRUE(registry->ban(prefix));
    EXPECT_FALSE(peer.can_connect(family, 1s)) << "a new connection got through the ban";
    ASSERT_TRUE(registry->lift(prefix));
    EXPECT_TRUE(peer.can_connect(family)) << "no new connection after the lift";
  }
}

// One owner per table: a second registry on a table in use refuses to start
// and leaves the owner's bans in the kernel; on another table, or once the
// owner is gone, a second registry starts.
TEST_F(RealNftablesRegistry, SecondRegistryOnATableInUseRefusesAndWipesNothing) {
  auto owner = make_nft_registry();
  ASSERT_TRUE(owner->ban("192.0.2.1"));
  try {
    make_nft_registry(dir.file("other.db"));
    ADD_FAILURE() << "a second registry on table sentrel was constructed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::address_in_use);
    EXPECT_NE(std::string(error.what()).find("table inet sentrel is in use"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(banned_elements(), strings{"192.0.2.1"}) << "the refused registry emptied the set";
  EXPECT_TRUE(owner->ban("192.0.2.2"));
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "192.0.2.2"}));

  auto neighbour = make_nft_registry(dir.file("other.db"), "neighbour");
  EXPECT_TRUE(neighbour->ban("198.51.100.1"));
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(banned_elements("neighbour"), strings{"198.51.100.1"});
  neighbour.reset();

  owner.reset();
  EXPECT_NO_THROW(make_nft_registry(dir.file("other.db"))) << "the owner's claim outlived it";
}

// The claim is per network namespace, as the table is: a registry in a
// namespace of its own takes a table of the same name beside the owner here,
// and neither touches the other's set.
TEST_F(RealNftablesRegistry, SameTableNameInAnotherNamespaceIsAnotherTable) {
  auto here = make_nft_registry();
  ASSERT_TRUE(here->ban("192.0.2.1"));
  std::string failure;
  bool banned_there = false;
  std::thread([&] {  // a namespace is a thread's own: this one moves alone
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    try {
      auto there = make_nft_registry(dir.file("there.db"));
      banned_there = there->ban("198.51.100.1") && there->is_banned("198.51.100.1");
    } catch (const std::exception& error) {
      failure = error.what();
    }
  })
      .join();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(banned_there);
  EXPECT_EQ(banned_elements(), strings{"192.0.2.1"}) << "the other namespace's registry was here";
  EXPECT_TRUE(here->ban("192.0.2.2"));
}

// Real traffic through the registry: an open TCP connection
// from the peer passes data, the peer is banned, and then neither a new
// connection nor the open one gets through, in both families. ufw's side of
// this is RealTraffic.HarnessSeesWhatUfwAndConntrackDo: new connections are
// refused, the open one goes on passing data.
TEST_F(RealNftablesRegistry, BanStopsThePeersNewAndOpenConnections) {
  SENTREL_SKIP_WITHOUT_PROGRAMS("ip", "conntrack");
  peer_host peer;
  auto registry = make_nft_registry();
  for (const ip_family family : {ip_family::ipv4, ip_family::ipv6}) {
    const std::string address = peer_host::peer_address(family);
    SCOPED_TRACE(address);
    const std::unique_ptr<peer_connection> open = peer.connect(family);
    ASSERT_NE(open, nullptr) << "no connection from the peer before the ban";
    ASSERT_TRUE(registry->ban(address));
    EXPECT_FALSE(peer.can_connect(family, 1s)) << "a new connection got through the ban";
    EXPECT_FALSE(open->passes_data(1s)) << "the open connection still passes data";
    ASSERT_TRUE(registry->lift(address));
    EXPECT_TRUE(peer.can_connect(family)) << "no new connection after the lift";
  }
}

}  // namespace
}  // namespace vekdor::testing
