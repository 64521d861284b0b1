// Hosts sharing bans through a real nats-server: each host is a process of
// its own with a registry on its own stand-in firewall.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fleet_fixture.hpp"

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
  for (fleet_host* host : {a.get(), b.get(), c.get()}) {
    long long seen = 0;
    EXPECT_TRUE(eventually(10,
                           [&] {
                             seen = numbers(host->command("state")).at(2);
                             return seen == 4;
                           }))
        << "the observer saw " << seen << " changes";
  }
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
  auto c = start("C", {"--white", "203.0.113.40"});
  ASSERT_EQ(a->command("ban 203.0.113.40"), "ok 1");
  ASSERT_TRUE(holds(*b, "203.0.113.40", 1));
  // B has it, so the entry has reached C too; C keeps its whitelist.
  ASSERT_EQ(a->command("ban 203.0.113.41"), "ok 1");
  ASSERT_TRUE(holds(*c, "203.0.113.41", 1));
  EXPECT_EQ(show(*c, "203.0.113.40").records, 0);
  EXPECT_EQ(show(*c, "203.0.113.40").deny_rules, 0);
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
  // Every hostile entry before it was refused with one line and no ban.
  for (const hostile& h : entries) {
    SCOPED_TRACE(h.why);
    EXPECT_EQ(show(*c, h.key.substr(h.key.find('.') + 1)).records, 0);
  }
  EXPECT_EQ(numbers(c->command("audit 0 0")).at(2), 1) << "bans other than the capped one";
  std::size_t refusals = 0;
  const std::string errors = c->errors();
  for (std::size_t at = errors.find("refused entry"); at != std::string::npos;
       at = errors.find("refused entry", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, entries.size()) << errors;
}

// Three JetStream servers in one cluster, the bucket kept on all three (R3).
class FleetClusterTest : public FleetTest {
 protected:
  void SetUp() override {
    std::vector<int> client_ports;
    std::vector<int> route_ports;
    for (int n = 0; n < 3; ++n) {
      client_ports.push_back(free_loopback_port());
      route_ports.push_back(free_loopback_port());
    }
    for (int n = 0; n < 3; ++n) {
      std::string routes;
      for (int other = 0; other < 3; ++other) {
        if (other != n) {
          routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                    std::to_string(route_ports[other]);
        }
      }
      nodes_.push_back(std::make_unique<nats_server>(
          dir_.file("node" + std::to_string(n)), client_ports[n],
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
  std::vector<std::thread> banning;
  std::vector<std::string> answers(3);
  for (int h = 0; h < 3; ++h) {
    banning.emplace_back([&, h] {
      answers[h] = hosts[h]->command(
          "ban_seq " + std::to_string(h * each) + " " + std::to_string(each), 300);
    });
  }
  // One node goes while the bans are being made and written.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  nodes_[0]->kill();
  for (auto& t : banning) {
    t.join();
  }
  for (const std::string& answer : answers) {
    ASSERT_EQ(answer, "ok " + std::to_string(each));
  }
  const std::string converged =
      "ok " + std::to_string(all) + " " + std::to_string(all) + " " + std::to_string(all);
  for (auto& host : hosts) {
    std::string last;
    // The cluster elects new leaders and the watches start again on the
    // nodes left: seconds, not milliseconds.
    EXPECT_TRUE(eventually(120,
                           [&] {
                             last = host->command("audit 0 " + std::to_string(all));
                             return last == converged;
                           }))
        << "not converged with one node gone: listed once, denied once, bans in all: " << last
        << "; stderr:\n"
        << host->errors();
  }
}

// The sample server configuration, with its paths and port pointed at this
// test: TLS for every client, a user per host, each host writing only under
// its own key prefix.
class FleetSampleConfigTest : public FleetTest {
 protected:
  void SetUp() override {
    const std::string tls = dir_.file("tls");
    const std::string script =
        "set -e; mkdir -p " + tls + "; cd " + tls +
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 2"
        " -subj '/CN=fleet test CA' 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -keyout server-key.pem -out server.csr"
        " -subj /CN=localhost 2>/dev/null"
        "; printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext"
        "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial"
        " -out server-cert.pem -days 2 -extfile ext 2>/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0) << "openssl could not make the certificates";
    ca_ = tls + "/ca.pem";
    std::string config = read_file(SENTREL_SAMPLE_SERVER_CONFIG);
    ASSERT_FALSE(config.empty());
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"/etc/nats/", tls + "/"}, {"/var/lib/nats", dir_.file("store")}}) {
      for (std::size_t at = config.find(from); at != std::string::npos;
           at = config.find(from, at + to.size())) {
        config.replace(at, from.size(), to);
      }
    }
    write_file(dir_.file("nats.conf"), config);
    ::setenv("WEB_1_PASSWORD", "first-host-secret", 1);
    ::setenv("WEB_2_PASSWORD", "second-host-secret", 1);
    ::setenv("FLEET_ADMIN_PASSWORD", "admin-secret", 1);
    const int port = free_loopback_port();
    url_ = "tls://127.0.0.1:" + std::to_string(port);
    plain_url_ = "nats://127.0.0.1:" + std::to_string(port);
    server_ = std::make_unique<nats_server>(dir_.file("nats"), port,
                                            std::vector<std::string>{"-c", dir_.file("nats.conf")});
  }

  std::unique_ptr<fleet_host> start_as(const std::string& host, const std::string& password) {
    return start(host, {"--user", host, "--password", password, "--ca", ca_}, {url_}, "sentrel");
  }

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
