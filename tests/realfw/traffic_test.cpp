// Real traffic between the test's namespace and a peer's: what a ban does
// to the peer's new and open connections.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "firewall/connection_cutter.hpp"
#include "live_firewall.hpp"
#include "machine_needs.hpp"
#include "peer_host.hpp"
#include "real_firewall_fixture.hpp"

namespace {

using vekdor::testing::ip_family;
using vekdor::testing::peer_connection;
using vekdor::testing::peer_host;
using vekdor::testing::shell_output;
using namespace std::chrono_literals;

constexpr ip_family both_families[] = {ip_family::ipv4, ip_family::ipv6};

const char* name_of(ip_family family) { return family == ip_family::ipv4 ? "IPv4" : "IPv6"; }

// Lets the host's acknowledgement of the last data go out before a cut. A
// packet the host sends after its entry is gone makes a new entry, and the
// peer's packets would then pass as its replies.
void let_acknowledgements_go_out() { std::this_thread::sleep_for(200ms); }

class RealTraffic : public vekdor::testing::real_firewall_fixture {
 protected:
  // The peer's namespace is joined by `ip`; open connections are cut with
  // conntrack; one row bans through the kernel set (nft).
  void SetUp() override {
    real_firewall_fixture::SetUp();
    SENTREL_SKIP_WITHOUT_PROGRAMS("ip", "conntrack", "nft");
  }
};

// The harness's checks can fail both ways: ufw's deny rule stops new
// connections but not the open one (ufw accepts established traffic before
// its user rules); deleting the peer's tracking entries stops that one too.
TEST_F(RealTraffic, HarnessSeesWhatUfwAndConntrackDo) {
  peer_host peer;
  for (const ip_family family : both_families) {
    SCOPED_TRACE(name_of(family));
    const std::string address = peer_host::peer_address(family);
    const std::unique_ptr<peer_connection> open = peer.connect(family);
    ASSERT_NE(open, nullptr) << "no connection from the peer before any rule";
    EXPECT_TRUE(peer.can_connect(family));

    shell_output("ufw prepend deny from " + address + " to any >/dev/null");
    EXPECT_FALSE(peer.can_connect(family, 1s));
    EXPECT_TRUE(open->passes_data());

    let_acknowledgements_go_out();
    const char* conntrack_family = family == ip_family::ipv4 ? "ipv4" : "ipv6";
    shell_output(std::string("conntrack -D -f ") + conntrack_family + " -s " + address +
                 " >/dev/null 2>&1; true");
    EXPECT_FALSE(open->passes_data(1s));
  }
}

// Tracking entries, made without traffic, for `count` addresses of each
// family from `first` on (10.9.N.M and 2001:db8:99::N, or 10.8... and
// 2001:db8:98::N when not `cut`); returns the addresses.
std::vector<std::string> tracked_addresses(int count, bool cut) {
  std::vector<std::string> addresses;
  std::string lines;
  for (int at = 1; at <= count; ++at) {
    const std::string ipv4 = std::string(cut ? "10.9." : "10.8.") + std::to_string(at / 256) + "." +
                             std::to_string(at % 256);
    const std::string ipv6 =
        std::string(cut ? "2001:db8:99::" : "2001:db8:98::") + std::to_string(at);
    lines += "-I -p udp -s " + ipv4 + " -d " + peer_host::host_ipv4 +
             " --sport 1000 --dport 53 -t 600\n";
    lines += std::string("-I -p udp -s ") + peer_host::host_ipv6 + " -d " + ipv6 +
             " --sport 1000 --dport 53 -t 600\n";
    addresses.push_back(ipv4);
    addresses.push_back(ipv6);
  }
  shell_output("conntrack -R - <<'EOF'\n" + lines + "EOF");
  return addresses;
}

// How many tracking entries name `text` (an address prefix as conntrack -L
// prints it, such as "src=10.9.").
int entries_naming(const std::string& text) {
  return std::stoi(shell_output("conntrack -L 2>/dev/null | grep -c -- '" + text + "' || true"));
}

// A ufw deny rule stops new connections and leaves the open ones running,
// as ufw does; one cut of many addresses, in process (one walk of
// the table) or through the conntrack program, stops them: the peer's real
// connections in both families and the entries of the others, sources and
// destinations, and it leaves every other entry alone.
TEST_F(RealTraffic, CutOfManyAddressesStopsTheirOpenConnectionsThroughEitherPath) {
  peer_host peer;
  const struct {
    const char* name;
    vekdor::firewall::cut_path path;
  } paths[] = {{"in process", vekdor::firewall::cut_path::automatic},
               {"conntrack -R", vekdor::firewall::cut_path::command}};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    // The conntrack program reads the whole table for each line it is given:
    // seconds on a busy machine. The deadline here only keeps a hung command
    // from holding the test; how long a cut takes is the benchmark's.
    vekdor::firewall::connection_cutter cutter(std::chrono::minutes(10), path.path);
    shell_output(std::string("ufw delete deny from ") + peer_host::peer_ipv4 +
                 " to any >/dev/null 2>&1; ufw delete deny from " + peer_host::peer_ipv6 +
                 " to any >/dev/null 2>&1; true");
    std::vector<std::unique_ptr<peer_connection>> open;
    for (const ip_family family : both_families) {
      open.push_back(peer.connect(family));
      ASSERT_NE(open.back(), nullptr) << name_of(family);
      shell_output("ufw prepend deny from " + peer_host::peer_address(family) +
                   " to any >/dev/null");
    }
    std::vector<std::string> batch = tracked_addresses(300, true);
    tracked_addresses(40, false);
    batch.emplace_back(peer_host::peer_ipv4);
    batch.push_back("::ffff:" + std::string(peer_host::peer_ipv4));
    batch.emplace_back(peer_host::peer_ipv6);
    ASSERT_EQ(entries_naming("src=10.9."), 300);
    ASSERT_EQ(entries_naming("dst=2001:db8:99::"), 300);
    let_acknowledgements_go_out();
    for (const auto& connection : open) {
      EXPECT_TRUE(connection->passes_data()) << "ufw lets the open one through";
    }
    let_acknowledgements_go_out();
    EXPECT_TRUE(cutter.cut(batch));
    for (std::size_t i = 0; i < open.size(); ++i) {
      SCOPED_TRACE(name_of(both_families[i]));
      EXPECT_FALSE(open[i]->passes_data(1s));
    }
    EXPECT_EQ(entries_naming("src=10.9."), 0);
    EXPECT_EQ(entries_naming("dst=2001:db8:99::"), 0);
    EXPECT_EQ(entries_naming("src=10.8."), 40) << "entries of other addresses stay";
    EXPECT_EQ(entries_naming("dst=2001:db8:98::"), 40);
    shell_output("conntrack -F >/dev/null 2>&1; true");
  }
}

// Through the registry: a ban refuses the peer's new connections at once.
// Under ufw the open one keeps passing data with cut_connections off and
// stops with it on; the kernel set stops it with the cut on too. Each row
// lifts its bans, so the next one starts with the peer let in again.
TEST_F(RealTraffic, BanStopsOpenConnectionsWhenCutConnectionsIsOn) {
  struct row {
    const char* name;
    vekdor::firewall_kind firewall;
    bool cut;
    bool open_survives;
  };
  const row rows[] = {
      {"ufw, cut_connections off", vekdor::firewall_kind::ufw, false, true},
      {"ufw, cut_connections on", vekdor::firewall_kind::ufw, true, false},
      {"nftables, cut_connections on", vekdor::firewall_kind::nftables, true, false},
  };
  peer_host peer;
  int made = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vekdor::options settings;
    settings.db_path = dir.file("bans-" + std::to_string(++made));
    settings.firewall = r.firewall;
    settings.cut_connections = r.cut;
    auto registry = std::make_unique<vekdor::sentrel>(settings);
    std::vector<std::unique_ptr<peer_connection>> open;
    for (const ip_family family : both_families) {
      open.push_back(peer.connect(family));
      ASSERT_NE(open.back(), nullptr) << name_of(family) << ": no connection before the ban";
    }
    let_acknowledgements_go_out();
    for (const ip_family family : both_families) {
      ASSERT_TRUE(registry->ban(peer_host::peer_address(family))) << name_of(family);
    }
    let_acknowledgements_go_out();
    for (std::size_t i = 0; i < open.size(); ++i) {
      SCOPED_TRACE(name_of(both_families[i]));
      EXPECT_FALSE(peer.can_connect(both_families[i], 1s)) << "a new connection got through";
      EXPECT_EQ(open[i]->passes_data(r.open_survives ? 2s : 1s), r.open_survives);
    }
    for (const ip_family family : both_families) {
      EXPECT_TRUE(registry->lift(peer_host::peer_address(family))) << name_of(family);
      EXPECT_TRUE(peer.can_connect(family)) << name_of(family) << ": not let in after the lift";
    }
  }
}

// An attacker that walks its /64: failures from two of its addresses ban
// the prefix (ipv6_prefix_length 64), and the ban stops it at every other
// address it moves to inside, the last of the /64 among them, until the
// prefix is lifted. Through either firewall.
TEST_F(RealTraffic, BannedSlash64StopsAPeerThatMovesInsideIt) {
  const vekdor::firewall_kind firewalls[] = {vekdor::firewall_kind::ufw,
                                             vekdor::firewall_kind::nftables};
  const char* const prefix = "2001:db8:51::/64";
  // One peer for both rows: a veth pair outlives its namespace's end for a
  // while, so a second peer made at once could not name its link.
  peer_host peer;
  int made = 0;
  for (const vekdor::firewall_kind firewall : firewalls) {
    SCOPED_TRACE(firewall == vekdor::firewall_kind::ufw ? "ufw" : "nftables");
    vekdor::options settings;
    settings.db_path = dir.file("bans-" + std::to_string(++made));
    settings.firewall = firewall;
    settings.fail_limit = 3;
    settings.ipv6_prefix_length = 64;
    settings.cut_connections = false;  // the rule alone must stop the peer
    auto registry = std::make_unique<vekdor::sentrel>(settings);
    ASSERT_TRUE(peer.can_connect(ip_family::ipv6)) << "no connection before the attack";
    registry->fail(peer_host::peer_ipv6);
    registry->fail(peer_host::peer_ipv6);
    peer.move_peer_ipv6("2001:db8:51::a:b");
    ASSERT_TRUE(peer.can_connect(ip_family::ipv6)) << "the moved peer cannot connect at all";
    registry->fail("2001:db8:51::a:b");
    ASSERT_TRUE(registry->is_banned(prefix)) << "three failures from two addresses banned no /64";
    EXPECT_FALSE(peer.can_connect(ip_family::ipv6, 1s)) << "a new connection got through";
    for (const char* inside : {"2001:db8:51:0:8000::1", "2001:db8:51:0:ffff:ffff:ffff:fffe"}) {
      SCOPED_TRACE(inside);
      peer.move_peer_ipv6(inside);
      EXPECT_FALSE(peer.can_connect(ip_family::ipv6, 1s)) << "a new connection got through";
    }
    ASSERT_TRUE(registry->lift(prefix));
    EXPECT_TRUE(peer.can_connect(ip_family::ipv6)) << "not let in after the lift";
    peer.move_peer_ipv6(peer_host::peer_ipv6);
  }
}

}  // namespace
