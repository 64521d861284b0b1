// Two guards joined to one fleet through a real nats-server -js on a
// loopback port, each with a stand-in firewall of its own: a ban that one
// guard's log makes is held by the other with the same start and expiry, and
// a lift through sentrelctl on the first one reaches the second.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "fleet_fixture.hpp"
#include "fleet_processes.hpp"
#include "hosts_agree.hpp"
#include "machine_needs.hpp"
#include "rule.hpp"
#include "run_program.hpp"
#include "state_dir.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

namespace {

namespace fakefw = vekdor::testing::fakefw;
using vekdor::testing::background_program;
using vekdor::testing::within;

constexpr const char* banned = "192.0.2.5";
constexpr std::time_t ban_seconds = std::time_t{60} * 60;  // the guard's default --ban-minutes

// [banned_at, expires_at) of `address` in the store at `path`, read as the
// store's two line forms give them; nothing when it holds no such line.
std::optional<std::pair<std::time_t, std::time_t>> stored_ban(const std::string& path,
                                                              const std::string& address) {
  std::ifstream store(path);
  std::string line;
  while (std::getline(store, line)) {
    if (line.rfind(address + "-", 0) != 0) {
      continue;
    }
    const std::string times = line.substr(address.size() + 1);
    if (times.empty() || times[0] != '@') {
      const std::time_t start = std::stoll(times);
      return std::make_pair(start, start + ban_seconds);
    }
    const std::size_t comma = times.find(',');
    return std::make_pair(static_cast<std::time_t>(std::stoll(times.substr(1, comma - 1))),
                          static_cast<std::time_t>(std::stoll(times.substr(comma + 1))));
  }
  return std::nullopt;
}

// Deny rules for `address` in the stand-in firewall kept in `dir`.
int deny_rules(const std::string& dir, const std::string& address) {
  const fakefw::state_dir state(dir);
  const fakefw::state_dir::lock held(state);
  int count = 0;
  for (const fakefw::rule& r : state.load().in_order()) {
    count += r.action == "deny" && r.port.empty() && r.source == address ? 1 : 0;
  }
  return count;
}

// The guard's command line for one following its own log file in `home`,
// joined to the fleet at `url` as `name`, with `extra` after it.
std::vector<std::string> guard_command(const std::string& home, const std::string& name,
                                       const std::string& url, const std::string& bucket,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {SSHD_WATCH_PATH,
                                   "--log-file",
                                   home + "/auth.log",
                                   "--store",
                                   home + "/bans.db",
                                   "--control-socket",
                                   home + "/sshd.sock",
                                   "--limit",
                                   "3",
                                   "--fleet-url",
                                   url,
                                   "--fleet-bucket",
                                   bucket,
                                   "--host-name",
                                   name};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// One guard following its own log file, joined to the fleet as `name`.
struct guard {
  guard(const vekdor::testing::temp_dir& dir, const std::string& name, const std::string& url,
        const std::string& bucket = "guards", const std::vector<std::string>& extra = {})
      : home(dir.file(name)), process(home, guard_command(home, name, url, bucket, extra)) {}

  std::string store() const { return home + "/bans.db"; }
  std::string report() const {
    return "stdout:\n" + process.out() + "stderr:\n" + process.errors();
  }

  std::string home;
  background_program process;
};

// Whether `who`'s store holds the ban of `banned`, as hosts_agree reads it.
std::string stores_banned(guard& who) {
  return stored_ban(who.store(), banned) ? "stored" : "not stored";
}

TEST(GuardFleet, BanOnOneGuardIsHeldByTheOtherWithItsTimesAndItsLiftFollows) {
  SENTREL_SKIP_WITHOUT_PROGRAMS("nats-server");
  const vekdor::testing::temp_dir dir;
  const vekdor::testing::nats_server server(dir.file("nats"),
                                            vekdor::testing::free_loopback_port());
  guard a(dir, "a", server.url());
  guard b(dir, "b", server.url());

  // The guard reads lines appended after it opened its log; one failure a
  // second until the third one it counted bans.
  const bool a_banned = within(30, [&] {
    std::ofstream(a.home + "/auth.log", std::ios::app)
        << "sshd[1]: Failed password for root from " << banned << " port 50022 ssh2\n";
    return a.process.out().find(std::string("ban ") + banned + "\n") != std::string::npos;
  });
  ASSERT_TRUE(a_banned) << "guard a did not ban " << banned << " within 30 s\n" << a.report();
  const auto made = stored_ban(a.store(), banned);
  ASSERT_TRUE(made) << "guard a banned " << banned << " but its store holds no record";
  EXPECT_EQ(deny_rules(a.home + "/fakefw", banned), 1);

  ASSERT_TRUE(vekdor::testing::hosts_agree(std::vector<guard*>{&b}, stores_banned, "stored", 30))
      << "guard b did not take a's ban\n"
      << b.report() << "nats-server log:\n"
      << server.log_tail();
  EXPECT_EQ(stored_ban(b.store(), banned), made) << "b holds the ban with other times than a";
  EXPECT_EQ(deny_rules(b.home + "/fakefw", banned), 1);
  EXPECT_EQ(b.process.out().find("ban "), std::string::npos) << "b counted a ban of its own:\n"
                                                             << b.report();

  const vekdor::testing::program_result lifted = vekdor::testing::run_program(
      {SENTRELCTL_PATH, "--socket", a.home + "/sshd.sock", "unban", banned}, dir.path());
  ASSERT_EQ(lifted.exit_status, 0) << lifted.out << lifted.err;
  EXPECT_TRUE(
      vekdor::testing::hosts_agree(std::vector<guard*>{&b}, stores_banned, "not stored", 30))
      << "a's lift did not reach b\n"
      << b.report();
  EXPECT_EQ(deny_rules(b.home + "/fakefw", banned), 0);

  EXPECT_TRUE(a.process.running()) << a.report();
  EXPECT_TRUE(b.process.running()) << b.report();
  EXPECT_EQ(a.process.stop(), 0) << a.report();
  EXPECT_EQ(b.process.stop(), 0) << b.report();
}

// Bans `banned` on `who` through three failures in its log, one a second.
bool banned_by_log(guard& who) {
  return within(30, [&] {
    std::ofstream(who.home + "/auth.log", std::ios::app)
        << "sshd[1]: Failed password for root from " << banned << " port 50022 ssh2\n";
    return who.process.out().find(std::string("ban ") + banned + "\n") != std::string::npos;
  });
}

// A file holding `text` with permission bits `mode`.
std::string secret_file(const vekdor::testing::temp_dir& dir, const std::string& name,
                        const std::string& text, mode_t mode) {
  std::string path = dir.file(name);
  vekdor::testing::write_file(path, text);
  ::chmod(path.c_str(), mode);
  return path;
}

// Two guards on the sample server configuration (TLS, a user per host, each
// writing only its own entries), each with its password in a file of mode
// 0600 and nowhere on its command line.
TEST(GuardFleet, PasswordFileJoinsTheSampleServerConfiguration) {
  const vekdor::testing::temp_dir dir;
  using sample = vekdor::testing::sample_fleet_server;
  const sample server(dir.file("sample"));
  // The admin makes the bucket; hosts may not.
  vekdor::testing::bucket_writer admin(server.url(), "sentrel", "fleet-admin",
                                       sample::admin_password, server.ca_file());
  const std::string first_secret =
      secret_file(dir, "web-1.password", std::string(sample::web_1_password) + "\n", 0600);
  const std::string second_secret =
      secret_file(dir, "web-2.password", sample::web_2_password, 0400);
  guard a(dir, "web-1", server.url(), "sentrel",
          {"--fleet-ca", server.ca_file(), "--fleet-password-file", first_secret});
  guard b(dir, "web-2", server.url(), "sentrel",
          {"--fleet-ca", server.ca_file(), "--fleet-password-file", second_secret, "--fleet-user",
           "web-2"});
  ASSERT_TRUE(banned_by_log(a)) << "guard a did not ban " << banned << " within 30 s\n"
                                << a.report();
  EXPECT_TRUE(vekdor::testing::hosts_agree(std::vector<guard*>{&b}, stores_banned, "stored", 30))
      << "web-2 did not take web-1's ban\n"
      << b.report() << "nats-server log:\n"
      << server.log_tail();
  EXPECT_EQ(a.process.stop(), 0) << a.report();
  EXPECT_EQ(b.process.stop(), 0) << b.report();
}

// A password file open to others, or not a plain file, keeps the guard from
// starting: exit 2, with the reason on stderr, before any connection.
TEST(GuardFleet, PasswordFileOpenToOthersOrNotAFileIsRefused) {
  const vekdor::testing::temp_dir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  struct refused {
    std::string path;
    std::vector<std::string> extra;
    const char* reason;
  };
  const std::vector<refused> cases = {
      {secret_file(dir, "group-readable", "x", 0640), {}, "mode 0640, open to its group"},
      {secret_file(dir, "other-readable", "x", 0604), {}, "mode 0604, open to its group"},
      {secret_file(dir, "group-writable", "x", 0620), {}, "mode 0620, open to its group"},
      {secret_file(dir, "empty", "", 0600), {}, "holds no secret"},
      {secret_file(dir, "blank-line", "\nsecret\n", 0600), {}, "holds no secret"},
      {secret_file(dir, "large", std::string(5000, 'x'), 0600), {}, "longer than 4096 bytes"},
      {dir.file("fifo"), {}, "is not a regular file"},
      {dir.file("folder"), {}, "is not a regular file"},
      {dir.file("missing"), {}, "cannot open"},
      {secret_file(dir, "fine", "x", 0600),
       {"--fleet-creds", dir.file("fine")},
       "two kinds of credentials"},
  };
  for (const refused& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> extra = {"--fleet-password-file", c.path};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const std::string home = dir.file("guard-" + c.path.substr(c.path.rfind('/') + 1));
    background_program process(
        home, guard_command(home, "web-1", "nats://127.0.0.1:9", "sentrel", extra));
    ASSERT_TRUE(within(20, [&] { return !process.running(); })) << process.errors();
    EXPECT_EQ(process.stop(), 2);
    EXPECT_NE(process.errors().find(c.reason), std::string::npos) << process.errors();
  }
}

// Another host's budget, from the configuration file: past it its entries
// are refused, and the metrics file counts what it applied, refused and
// holds.
TEST(GuardFleet, OriginBudgetRefusesPastItAndTheMetricsCountIt) {
  const vekdor::testing::temp_dir dir;
  const vekdor::testing::nats_server server(dir.file("nats"),
                                            vekdor::testing::free_loopback_port());
  vekdor::testing::write_file(dir.file("sshd.conf"),
                              "fleet-origin-bans-held = 2\nfleet-origin-bans-per-minute = 100\n");
  guard a(dir, "a", server.url(), "guards",
          {"--config", dir.file("sshd.conf"), "--metrics-file", dir.file("a.prom")});
  vekdor::testing::bucket_writer hostile(server.url(), "guards");
  const std::string now = std::to_string(std::time(nullptr));
  const std::string later = std::to_string(std::time(nullptr) + 600);
  const std::string times = now + " " + later;
  for (int i = 1; i <= 5; ++i) {
    const std::string address = "192.0.2." + std::to_string(100 + i);
    std::string entry = "v1 ";
    entry.append(address).append(" ").append(times).append(" x");
    hostile.put("x." + address, entry);
  }
  hostile.put("x.192.0.2.200", "v1 192.0.2.201 " + now + " " + later + " x");
  const std::vector<std::string> expected = {
      "sentrel_fleet_entries_applied_total{origin=\"x\"} 2\n",
      "sentrel_fleet_entries_refused_total{origin=\"x\",reason=\"budget\"} 3\n",
      "sentrel_fleet_entries_refused_total{origin=\"x\",reason=\"malformed\"} 1\n",
      "sentrel_fleet_bans_held{origin=\"x\"} 2\n",
      "sentrel_fleet_origin_bans_held_limit 2\n",
      "sentrel_fleet_origin_bans_per_minute_limit 100\n",
      "# TYPE sentrel_fleet_entries_refused_total counter\n",
      "# TYPE sentrel_fleet_bans_held gauge\n",
  };
  std::string text;
  const bool counted = within(40, [&] {
    text = vekdor::testing::read_file(dir.file("a.prom"));
    for (const std::string& line : expected) {
      if (text.find(line) == std::string::npos) {
        return false;
      }
    }
    return true;
  });
  EXPECT_TRUE(counted) << "metrics:\n" << text << a.report();
  EXPECT_EQ(vekdor::testing::read_file(a.store()).find("192.0.2.105"), std::string::npos)
      << "an entry past the budget was applied";
  EXPECT_EQ(a.process.stop(), 0) << a.report();
}

// The lag is the time from an entry's creation in the bucket to its handling
// here: a sample appears only with the first entry delivered live, and it is
// small on loopback.
TEST(GuardFleet, WatchLagIsMeasuredFromALiveEntrysCreation) {
  const vekdor::testing::temp_dir dir;
  const vekdor::testing::nats_server server(dir.file("nats"),
                                            vekdor::testing::free_loopback_port());
  guard a(dir, "a", server.url(), "guards", {"--metrics-file", dir.file("a.prom")});
  std::string text;
  ASSERT_TRUE(within(40,
                     [&] {
                       text = vekdor::testing::read_file(dir.file("a.prom"));
                       return text.find("sentrel_fleet_synced 1\n") != std::string::npos;
                     }))
      << "metrics:\n"
      << text << a.report();
  EXPECT_NE(text.find("# TYPE sentrel_fleet_watch_lag_seconds gauge\n"), std::string::npos);
  EXPECT_NE(text.find("# HELP sentrel_fleet_watch_lag_seconds "), std::string::npos);
  EXPECT_EQ(text.find("\nsentrel_fleet_watch_lag_seconds "), std::string::npos)
      << "a lag before any live entry:\n"
      << text;

  vekdor::testing::bucket_writer peer(server.url(), "guards");
  const std::string now = std::to_string(std::time(nullptr));
  const std::string later = std::to_string(std::time(nullptr) + 600);
  peer.put("b.192.0.2.77", "v1 192.0.2.77 " + now + " " + later + " b");
  const std::string sample = "\nsentrel_fleet_watch_lag_seconds ";
  ASSERT_TRUE(within(40,
                     [&] {
                       text = vekdor::testing::read_file(dir.file("a.prom"));
                       return text.find(sample) != std::string::npos &&
                              vekdor::testing::read_file(a.store()).find("192.0.2.77") !=
                                  std::string::npos;
                     }))
      << "metrics:\n"
      << text << a.report();
  const double lag = std::stod(text.substr(text.find(sample) + sample.size()));
  EXPECT_GE(lag, 0.0);
  EXPECT_LT(lag, 30.0) << "a lag of " << lag << " s on loopback: a unit is wrong";
  EXPECT_EQ(a.process.stop(), 0) << a.report();
}

// `sentrelctl top` lists each host whose entries reached this one with its
// figures, and names that host as the origin of the ban its entry made.
TEST(GuardFleet, TopShowsThePeersAndTheOriginOfAnImportedBan) {
  const vekdor::testing::temp_dir dir;
  const vekdor::testing::nats_server server(dir.file("nats"),
                                            vekdor::testing::free_loopback_port());
  guard a(dir, "a", server.url());
  vekdor::testing::bucket_writer peer(server.url(), "guards");
  const std::string now = std::to_string(std::time(nullptr));
  const std::string later = std::to_string(std::time(nullptr) + 600);
  peer.put("edge-7.192.0.2.78", "v1 192.0.2.78 " + now + " " + later + " edge-7");
  peer.put("edge-7.192.0.2.79", "v1 192.0.2.80 " + now + " " + later + " edge-7");
  vekdor::testing::program_result top;
  const bool shown = within(40, [&] {
    top = vekdor::testing::run_program({SENTRELCTL_PATH, "--socket", a.home + "/sshd.sock", "top"},
                                       dir.path());
    return top.out.find("peer edge-7 held 1 applied 1 refused 1\n") != std::string::npos;
  });
  ASSERT_TRUE(shown) << "top:\n" << top.out << top.err << a.report();
  std::istringstream rows(top.out);
  std::string row;
  int count = 0;
  bool ban_row = false;
  while (std::getline(rows, row)) {
    ++count;
    EXPECT_LE(row.size(), 80U) << row;
    if (row.rfind("192.0.2.78 ", 0) == 0) {
      std::istringstream words(row);
      std::string address;
      std::string reason;
      std::string origin;
      words >> address >> reason >> origin;
      EXPECT_EQ(reason, "fleet") << row;
      EXPECT_EQ(origin, "edge-7") << row;
      ban_row = true;
    }
  }
  EXPECT_LE(count, 24) << top.out;
  EXPECT_TRUE(ban_row) << "no row for the imported ban:\n" << top.out;
  EXPECT_EQ(a.process.stop(), 0) << a.report();
}

}  // namespace
