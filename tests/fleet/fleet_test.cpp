// Hosts sharing bans through a real nats-server: each host is a process of
// its own with a registry on its own stand-in firewall.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fleet_fixture.hpp"
#include "numbered_address.hpp"

namespace vekdor::testing {
namespace {

TEST_F(FleetTest, BanReachesEveryHostWithTheOriginsExpiryAndItsLiftFollows) {
  auto a = start("A");
  auto b = start("B");
  auto c = start("C");
  ASSERT_EQ(a->command("ban 203.0.113.7"), "ok 1");
  ASSERT_EQ(a->command("ban 2001:db8::7"), "ok 1");
  const shown origin = show(*a, "203.0.113.7");
  for (fleet_host* other : {b.get(), c.get()}) {
    ASSERT_TRUE(holds(*other, "203.0.113.7", 1)) << other->errors();
    ASSERT_TRUE(holds(*other, "2001:db8::7", 1)) << other->errors();
    const shown copy = show(*other, "203.0.113.7");
    EXPECT_EQ(copy.banned_at, origin.banned_at);
    EXPECT_EQ(copy.expires_at, origin.expires_at);
  }
  ASSERT_EQ(a->command("lift 203.0.113.7"), "ok 1");
  ASSERT_EQ(a->command("lift 2001:db8::7"), "ok 1");
  for (fleet_host* other : {b.get(), c.get()}) {
    EXPECT_TRUE(holds(*other, "203.0.113.7", 0)) << "lift did not reach a host";
    EXPECT_TRUE(holds(*other, "2001:db8::7", 0)) << "lift did not reach a host";
  }
  // The host program's observer behind the fleet's saw two bans and two
  // lifts on every host, made there or imported.
  const auto changes_seen = [](fleet_host& host) {
    return std::to_string(numbers(host.command("state")).at(2));
  };
  EXPECT_TRUE(
      hosts_agree(std::vector<fleet_host*>{a.get(), b.get(), c.get()}, changes_seen, "4", 10))
      << "changes the observer saw";
  // A lift on a host that only imported the ban is its own business: the
  // origin keeps its ban and the others theirs.
  ASSERT_EQ(a->command("ban 203.0.113.8"), "ok 1");
  ASSERT_TRUE(holds(*b, "203.0.113.8", 1));
  ASSERT_TRUE(holds(*c, "203.0.113.8", 1));
  ASSERT_EQ(b->command("lift 203.0.113.8"), "ok 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(show(*a, "203.0.113.8").records, 1);
  EXPECT_EQ(show(*c, "203.0.113.8").records, 1);
}

TEST_F(FleetTest, ServerKilledAndRestartedLosesNothing) {
  auto a = start("A");
  auto b = start("B");
  ASSERT_EQ(a->command("ban 203.0.113.20"), "ok 1");
  ASSERT_TRUE(holds(*b, "203.0.113.20", 1));
  server_->kill();
  // Both keep enforcing and banning on their own meanwhile.
  ASSERT_EQ(a->command("ban 203.0.113.21"), "ok 1");
  ASSERT_EQ(b->command("ban 203.0.113.22"), "ok 1");
  EXPECT_EQ(show(*b, "203.0.113.20").records, 1);
  server_->start();
  EXPECT_TRUE(holds(*b, "203.0.113.21", 1)) << "a ban made while the server was down was lost";
  EXPECT_TRUE(holds(*a, "203.0.113.22", 1)) << "a ban made while the server was down was lost";
  EXPECT_EQ(show(*b, "203.0.113.20").records, 1);
  // And the fleet works on as before.
  ASSERT_EQ(a->command("lift 203.0.113.20"), "ok 1");
  EXPECT_TRUE(holds(*b, "203.0.113.20", 0));
}

// A host starts while its server is down: it bans on its own, and joins
// the fleet with what it banned once the server comes.
TEST_F(FleetTest, HostStartsWhileTheServerIsDownAndJoinsWhenItComes) {
  server_->kill();
  started_.insert("A");
  std::unique_ptr<fleet_host> a;
  ASSERT_NO_THROW(
      a = std::make_unique<fleet_host>(
          dir_.file("host-A"),
          std::vector<std::string>{"--host", "A", "--bucket", "bans", "--ban-minutes",
                                   std::to_string(ban_minutes), "--url", server_->url()}))
      << "the host did not start while its server was down";
  ASSERT_EQ(a->command("ban 203.0.113.30"), "ok 1");
  EXPECT_EQ(show(*a, "203.0.113.30").records, 1);
  server_->start();
  auto b = start("B");
  EXPECT_TRUE(holds(*b, "203.0.113.30", 1)) << "the ban made before the server came was lost";
  ASSERT_EQ(b->command("ban 203.0.113.31"), "ok 1");
  EXPECT_TRUE(holds(*a, "203.0.113.31", 1));
}

TEST_F(FleetTest, StoppedHostMissesBansAndLiftsAndComesBackConsistent) {
  auto a = start("A");
  auto c = start("C");
  ASSERT_EQ(a->command("ban 203.0.113.30"), "ok 1");
  ASSERT_EQ(a->command("ban 203.0.113.31"), "ok 1");
  ASSERT_TRUE(holds(*c, "203.0.113.30", 1));
  ASSERT_TRUE(holds(*c, "203.0.113.31", 1));
  ASSERT_EQ(c->command("ban 203.0.113.39"), "ok 1");
  ASSERT_TRUE(holds(*a, "203.0.113.39", 1));
  c->stop();
  c.reset();
  ASSERT_EQ(a->command("lift 203.0.113.30"), "ok 1");
  ASSERT_EQ(a->command("ban 203.0.113.32"), "ok 1");
  c = start("C");
  EXPECT_TRUE(holds(*c, "203.0.113.30", 0)) << "a missed lift was not applied";
  EXPECT_TRUE(holds(*c, "203.0.113.32", 1)) << "a missed ban was not applied";
  EXPECT_EQ(show(*c, "203.0.113.31").records, 1);
  // Its own ban stays its own: still published, and still its own to lift.
  EXPECT_EQ(show(*c, "203.0.113.39").records, 1);
  ASSERT_EQ(c->command("lift 203.0.113.39"), "ok 1");
  EXPECT_TRUE(holds(*a, "203.0.113.39", 0));
}

TEST_F(FleetTest, OwnBanOfAnImportedAddressBecomesTheHostsOwn) {
  // B, whose bans last longest, makes the bucket.
  auto b = start("B", {"--ban-minutes", std::to_string(2 * ban_minutes)});
  auto a = start("A");
  auto c = start("C");
  // B holds both addresses imported from A; the second across a restart of
  // B, when only its ledger knows the ban came from A.
  ASSERT_EQ(a->command("ban 203.0.113.35"), "ok 1");
  ASSERT_EQ(a->command("ban 203.0.113.36"), "ok 1");
  for (fleet_host* other : {b.get(), c.get()}) {
    ASSERT_TRUE(holds(*other, "203.0.113.35", 1));
    ASSERT_TRUE(holds(*other, "203.0.113.36", 1));
  }
  const std::time_t origin_expiry = show(*a, "203.0.113.35").expires_at;
  ASSERT_EQ(b->command("ban 203.0.113.35"), "ok 1");
  b->stop();
  b.reset();
  b = start("B", {"--ban-minutes", std::to_string(2 * ban_minutes)});
  ASSERT_EQ(b->command("ban 203.0.113.36"), "ok 1");
  const std::time_t own_expiry = std::time(nullptr) + std::time_t{120} * ban_minutes;
  for (const char* address : {"203.0.113.35", "203.0.113.36"}) {
    SCOPED_TRACE(address);
    // The later of the two expiries: B's own two-hour ban, not A's hour.
    const shown mine = show(*b, address);
    EXPECT_GT(mine.expires_at, origin_expiry);
    EXPECT_GE(mine.expires_at, own_expiry - 120);
    EXPECT_EQ(b->command("ban " + std::string(address)), "ok 1");
    EXPECT_EQ(show(*b, address).expires_at, mine.expires_at) << "a second ban renewed it again";
  }
  // B has published both under its own name: when A's entries go, C keeps
  // them from B's, and B keeps its own bans.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(a->command("lift 203.0.113.35"), "ok 1");
  ASSERT_EQ(a->command("lift 203.0.113.36"), "ok 1");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const char* address : {"203.0.113.35", "203.0.113.36"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(show(*b, address).records, 1) << "the origin's delete lifted B's own ban";
    EXPECT_EQ(show(*c, address).records, 1) << "B's ban was not published under its name";
  }
  // And the ban is B's to lift.
  ASSERT_EQ(b->command("lift 203.0.113.35"), "ok 1");
  EXPECT_TRUE(holds(*c, "203.0.113.35", 0));
  EXPECT_EQ(show(*c, "203.0.113.36").records, 1);
}

// The ledger of imported bans is compacted while the host runs: bans that
// come and go through the fleet keep it near twice the bans it names.
TEST_F(FleetTest, LedgerStaysBoundedWhileImportedBansComeAndGo) {
  auto a = start("A");
  auto b = start("B");
  constexpr int bans = 50;
  constexpr int rounds = 3;
  const std::string ledger = dir_.file("host-B/imported");
  std::size_t longest = 0;
  for (int round = 0; round < rounds; ++round) {
    for (bool ban : {true, false}) {
      for (int host = 1; host <= bans; ++host) {
        const std::string address = "198.51.100." + std::to_string(host);
        ASSERT_EQ(a->command((ban ? "ban " : "lift ") + address), "ok 1");
      }
      for (int host = 1; host <= bans; ++host) {
        ASSERT_TRUE(holds(*b, "198.51.100." + std::to_string(host), ban ? 1 : 0));
      }
      longest = std::max(longest, read_lines(ledger).size());
    }
  }
  // 300 changes; without compaction the file would hold them all.
  EXPECT_LE(longest, 2U * bans + 64);
  EXPECT_LE(read_lines(ledger).size(), 64U);
}

TEST_F(FleetTest, WhitelistedAddressIsNeverApplied) {
  auto a = start("A");
  auto b = start("B");
  auto c = start("C", {"--whitelist", "203.0.113.40"});
  ASSERT_EQ(a->command("ban 203.0.113.40"), "ok 1");
  ASSERT_TRUE(holds(*b, "203.0.113.40", 1));
  // B has it, so the entry has reached C too; C keeps its whitelist.
  ASSERT_EQ(a->command("ban 203.0.113.41"), "ok 1");
  ASSERT_TRUE(holds(*c, "203.0.113.41", 1));
  EXPECT_EQ(show(*c, "203.0.113.40").records, 0);
  EXPECT_EQ(show(*c, "203.0.113.40").deny_rules, 0);
}

// How many lines of `text` hold `what`.
std::size_t lines_with(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(FleetTest, HostileOriginsTenThousandEntriesCostNoMoreThanItsBudget) {
  constexpr int entries = 10000;
  constexpr int per_minute = 100;
  constexpr int held = 60;
  // A limits the origin's rate, B the bans it holds, C keeps the defaults.
  auto a = start("A", {"--origin-per-minute", std::to_string(per_minute), "--origin-held", "0"});
  auto b = start("B", {"--origin-per-minute", "0", "--origin-held", std::to_string(held)});
  auto c = start("C");
  // X writes well-formed entries under its own key prefix, as its own
  // credentials allow, for ten thousand addresses.
  bucket_writer hostile(server_->url(), "bans");
  const auto began = std::chrono::steady_clock::now();
  const std::time_t now = std::time(nullptr);
  const std::string times = std::to_string(now) + " " + std::to_string(now + 3000);
  for (int i = 0; i < entries; ++i) {
    const std::string address = numbered_address(static_cast<std::size_t>(i));
    std::string entry = "v1 ";
    entry.append(address).append(" ").append(times).append(" X");
    hostile.put("X." + address, entry);
  }
  // Every host has weighed every entry: applied or refused, and counted.
  // "origin X" answers "ok APPLIED REFUSED MALFORMED HELD".
  const auto weighed = [](fleet_host& host) {
    const std::string answer = host.command("origin X");
    const auto v = numbers(answer);
    return v.size() == 4 ? std::to_string(v[0] + v[1]) + " weighed" : answer;
  };
  ASSERT_TRUE(hosts_agree(std::vector<fleet_host*>{a.get(), b.get(), c.get()}, weighed,
                          std::to_string(entries) + " weighed", 120));
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60;

  // A: a full minute's bans at once, then what the minute refilled since.
  const auto on_a = numbers(a->command("origin X"));
  EXPECT_GE(on_a[0], per_minute);
  EXPECT_LE(on_a[0], per_minute + static_cast<long long>(per_minute * minutes) + 1);
  EXPECT_EQ(on_a[3], on_a[0]) << "held";
  EXPECT_EQ(numbers(a->command("audit 0 " + std::to_string(entries))).at(2), on_a[0])
      << "bans in force on A other than the applied ones";
  // B: exactly the bans it may hold.
  const auto on_b = numbers(b->command("origin X"));
  EXPECT_EQ(on_b[0], held);
  EXPECT_EQ(on_b[1], entries - held);
  EXPECT_EQ(numbers(b->command("audit 0 " + std::to_string(entries))).at(2), held);
  // C's defaults (300 a minute) hold X to at most its first minute's bans too.
  EXPECT_LE(numbers(c->command("origin X")).at(0), 300 + static_cast<long long>(300 * minutes) + 1);
  // The refusals cost a bounded number of lines: ten a minute and one
  // more that counts the rest, not one for each.
  for (fleet_host* host : {a.get(), b.get(), c.get()}) {
    EXPECT_LE(lines_with(host->errors(), "sentrel fleet:"),
              11 * (static_cast<std::size_t>(minutes) + 1))
        << host->errors();
  }
  // The budget is the origin's alone: another host's ban still reaches all.
  ASSERT_EQ(c->command("ban 203.0.113.90"), "ok 1");
  EXPECT_TRUE(holds(*a, "203.0.113.90", 1));
  EXPECT_TRUE(holds(*b, "203.0.113.90", 1));

  // X deletes its entries: every host lifts every one of them.
  for (int i = 0; i < entries; ++i) {
    hostile.remove("X." + numbered_address(static_cast<std::size_t>(i)));
  }
  const auto left = [](fleet_host& host) {
    return "bans " +
           std::to_string(numbers(host.command("audit 0 " + std::to_string(entries))).at(2)) +
           ", X holds " + std::to_string(numbers(host.command("origin X")).at(3));
  };
  EXPECT_TRUE(hosts_agree(std::vector<fleet_host*>{a.get(), b.get(), c.get()}, left,
                          "bans 1, X holds 0", 120));
  EXPECT_EQ(show(*a, "203.0.113.90").records, 1);
}

TEST_F(FleetTest, MalformedAndHostileEntriesChangeNothing) {
  // The bucket comes from elsewhere and takes values of any length.
  bucket_writer writer(server_->url(), "bans");
  auto c = start("C");
  const std::time_t now = std::time(nullptr);
  const std::string times = std::to_string(now) + " " + std::to_string(now + 600);
  struct hostile {
    const char* why;
    std::string key;
    std::string value;
  };
  const std::vector<hostile> entries = {
      {"shell text as address", "X.203.0.113.50", "v1 $(reboot);203.0.113.50 " + times + " X"},
      {"shell text in origin", "X.203.0.113.51", "v1 203.0.113.51 " + times + " X;rm"},
      {"overlong value", "X.203.0.113.52",
       "v1 203.0.113.52 " + times + " X" + std::string(200, ' ')},
      {"origin differs from the key", "X.203.0.113.53", "v1 203.0.113.53 " + times + " Y"},
      {"address differs from the key", "X.203.0.113.54", "v1 203.0.113.99 " + times + " X"},
      {"non-canonical address", "X.203.0.113.55", "v1 203.0.113.055 " + times + " X"},
      {"expiry beyond any time", "X.203.0.113.56",
       "v1 203.0.113.56 " + std::to_string(now) + " 99999999999999999999 X"},
      {"expiry before the start", "X.203.0.113.57",
       "v1 203.0.113.57 " + std::to_string(now) + " " + std::to_string(now - 1) + " X"},
      {"unknown version", "X.203.0.113.58", "v2 203.0.113.58 " + times + " X"},
      {"a prefix with host bits", "X.203.0.113.1/24", "v1 203.0.113.1/24 " + times + " X"},
      {"key without an address", "X", "v1 203.0.113.59 " + times + " X"},
  };
  for (const hostile& h : entries) {
    writer.put(h.key, h.value);
  }
  // A far-future expiry is held to the longest ban from its start.
  writer.put("X.203.0.113.60", "v1 203.0.113.60 " + std::to_string(now) + " 4000000000000 X");
  ASSERT_TRUE(holds(*c, "203.0.113.60", 1)) << c->errors();
  EXPECT_LE(show(*c, "203.0.113.60").expires_at, now + std::time_t{60} * ban_minutes);
  // Every hostile entry before it was refused, counted, and made no ban;
  // the first ten have a line each, the minute's share.
  for (const hostile& h : entries) {
    SCOPED_TRACE(h.why);
    EXPECT_EQ(show(*c, h.key.substr(h.key.find('.') + 1)).records, 0);
  }
  EXPECT_EQ(numbers(c->command("audit 0 0")).at(2), 1) << "bans other than the capped one";
  // Two keys name no address ("X", the network): counted as no origin's.
  EXPECT_EQ(numbers(c->command("origin X")).at(2), entries.size() - 2) << "malformed of X";
  EXPECT_EQ(lines_with(c->errors(), "refused entry"), 10U) << c->errors();
}

// Three JetStream servers in one cluster, the bucket kept on all three (R3).
class FleetClusterTest : public FleetTest {
 protected:
  void SetUp() override {
    // Another test may take a drawn port between the draw and the bind; the
    // cluster is then started again on fresh ports.
    for (int attempt = 1;; ++attempt) {
      try {
        start_cluster();
        return;
      } catch (const std::runtime_error& e) {
        if (attempt == 3 ||
            std::string(e.what()).find("address already in use") == std::string::npos) {
          throw;
        }
        nodes_.clear();
        urls_.clear();
      }
    }
  }

  void start_cluster() {
    std::vector<int> client_ports;
    std::vector<int> route_ports;
    for (int n = 0; n < 3; ++n) {
      client_ports.push_back(free_loopback_port());
      route_ports.push_back(free_loopback_port());
    }
    const std::string attempt_dir = "attempt" + std::to_string(++attempts_);
    ::mkdir(dir_.file(attempt_dir).c_str(), 0700);
    for (int n = 0; n < 3; ++n) {
      std::string routes;
      for (int other = 0; other < 3; ++other) {
        if (other != n) {
          routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                    std::to_string(route_ports[other]);
        }
      }
      nodes_.push_back(std::make_unique<nats_server>(
          dir_.file(attempt_dir + "/node" + std::to_string(n)), client_ports[n],
          std::vector<std::string>{
              "-n", "node" + std::to_string(n), "--cluster_name", "fleet", "--cluster",
              "nats://127.0.0.1:" + std::to_string(route_ports[n]), "--routes", routes},
          false));
    }
    for (auto& node : nodes_) {
      node->wait_ready();
      urls_.push_back(node->url());
    }
  }

  int attempts_ = 0;
  std::vector<std::unique_ptr<nats_server>> nodes_;
  std::vector<std::string> urls_;
};

TEST_F(FleetClusterTest, ClusterLosesOneNodeWhileBansFlowAndNothingIsLost) {
  constexpr int each = 150;
  constexpr int all = 3 * each;
  std::vector<std::unique_ptr<fleet_host>> hosts;
  for (const char* name : {"A", "B", "C"}) {
    hosts.push_back(start(name, {"--replicas", "3"}, urls_));
  }
  // One node goes while the bans are being made and written.
  const std::vector<std::string> answers = ban_runs_at_once(hosts, each, 300, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    nodes_[0]->kill();
  });
  for (const std::string& answer : answers) {
    ASSERT_EQ(answer, "ok " + std::to_string(each));
  }
  // The cluster elects new leaders and the watches start again on the
  // nodes left: seconds, not milliseconds.
  EXPECT_TRUE(hosts_agree(each_of(hosts), audit(all), audit_of_all(all), 120))
      << "with one node gone (listed once, denied once, bans in all)";
}

// The sample server configuration, with its paths and port pointed at this
// test: TLS for every client, a user per host, each host writing only under
// its own key prefix.
class FleetSampleConfigTest : public FleetTest {
 protected:
  void SetUp() override {
    sample_ = std::make_unique<sample_fleet_server>(dir_.file("sample"));
    ca_ = sample_->ca_file();
    url_ = sample_->url();
    plain_url_ = sample_->plain_url();
  }

  std::unique_ptr<fleet_host> start_as(const std::string& host, const std::string& password) {
    return start(host, {"--user", host, "--password", password, "--ca", ca_}, {url_}, "sentrel");
  }

  std::unique_ptr<sample_fleet_server> sample_;
  std::string ca_;
  std::string url_;
  std::string plain_url_;
};

TEST_F(FleetSampleConfigTest, HostsShareBansOverTlsAndWriteOnlyTheirOwnEntries) {
  // The admin creates the bucket; hosts may not.
  bucket_writer admin(url_, "sentrel", "fleet-admin", "admin-secret", ca_);
  auto first = start_as("web-1", "first-host-secret");
  auto second = start_as("web-2", "second-host-secret");
  ASSERT_EQ(first->command("ban 203.0.113.70"), "ok 1");
  EXPECT_TRUE(holds(*second, "203.0.113.70", 1)) << second->errors();
  ASSERT_EQ(first->command("lift 203.0.113.70"), "ok 1");
  EXPECT_TRUE(holds(*second, "203.0.113.70", 0)) << second->errors();

  // web-1 writing as itself is let through; as web-2 it is refused by the
  // server, and web-2's host sees nothing.
  bucket_writer rogue(url_, "sentrel", "web-1", "first-host-secret", ca_);
  const auto now = std::to_string(std::time(nullptr));
  const auto later = std::to_string(std::time(nullptr) + 600);
  EXPECT_EQ(rogue.try_put("web-1.203.0.113.71", "v1 203.0.113.71 " + now + " " + later + " web-1"),
            NATS_OK);
  EXPECT_NE(rogue.try_put("web-2.203.0.113.72", "v1 203.0.113.72 " + now + " " + later + " web-2"),
            NATS_OK);
  EXPECT_TRUE(holds(*second, "203.0.113.71", 1));
  EXPECT_EQ(show(*first, "203.0.113.72").records, 0);
  EXPECT_THROW(bucket_writer(url_, "other", "web-1", "first-host-secret", ca_), std::runtime_error)
      << "a host could create a bucket";
  EXPECT_THROW(bucket_writer(plain_url_, "sentrel", "web-1", "first-host-secret"),
               std::runtime_error)
      << "a host got in without TLS";
}

}  // namespace
}  // namespace vekdor::testing
