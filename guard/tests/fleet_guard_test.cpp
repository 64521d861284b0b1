// Two guards joined to one fleet through a real nats-server -js on a
// loopback port, each with a stand-in firewall of its own: a ban that one
// guard's log makes is held by the other with the same start and expiry, and
// a lift through sentrelctl on the first one reaches the second.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fleet_processes.hpp"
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

// One guard following its own log file, joined to the fleet as `name`.
struct guard {
  guard(const vekdor::testing::temp_dir& dir, const std::string& name, const std::string& url)
      : home(dir.file(name)),
        process(home, {SSHD_WATCH_PATH, "--log-file", home + "/auth.log", "--store",
                       home + "/bans.db", "--control-socket", home + "/sshd.sock", "--limit", "3",
                       "--fleet-url", url, "--fleet-bucket", "guards", "--host-name", name}) {}

  std::string store() const { return home + "/bans.db"; }
  std::string report() const {
    return "stdout:\n" + process.out() + "stderr:\n" + process.errors();
  }

  std::string home;
  background_program process;
};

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

  const bool b_holds = within(30, [&] { return stored_ban(b.store(), banned).has_value(); });
  ASSERT_TRUE(b_holds) << "guard b did not take a's ban within 30 s\n"
                       << b.report() << "nats-server log:\n"
                       << server.log_tail();
  EXPECT_EQ(stored_ban(b.store(), banned), made) << "b holds the ban with other times than a";
  EXPECT_EQ(deny_rules(b.home + "/fakefw", banned), 1);
  EXPECT_EQ(b.process.out().find("ban "), std::string::npos) << "b counted a ban of its own:\n"
                                                             << b.report();

  const vekdor::testing::program_result lifted = vekdor::testing::run_program(
      {SENTRELCTL_PATH, "--socket", a.home + "/sshd.sock", "unban", banned}, dir.path());
  ASSERT_EQ(lifted.exit_status, 0) << lifted.out << lifted.err;
  const bool b_lifted = within(30, [&] { return !stored_ban(b.store(), banned).has_value(); });
  EXPECT_TRUE(b_lifted) << "a's lift did not reach b within 30 s\n" << b.report();
  EXPECT_EQ(deny_rules(b.home + "/fakefw", banned), 0);

  EXPECT_TRUE(a.process.running()) << a.report();
  EXPECT_TRUE(b.process.running()) << b.report();
  EXPECT_EQ(a.process.stop(), 0) << a.report();
  EXPECT_EQ(b.process.stop(), 0) << b.report();
}

}  // namespace
