// The sweeper's two passes, run directly over bans and counters of chosen
// ages (the real thread, with its minute, is tested among the slow tests).
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"

namespace vekdor::testing {
namespace {

class SweeperPassTest : public registry_fixture {
 protected:
  // A store line for `ip` banned `age` seconds ago.
  static std::string aged(const std::string& ip, std::time_t age) {
    return ip + "-" + std::to_string(std::time(nullptr) - age) + "\n";
  }
  static std::vector<std::string> addresses(sentrel& registry) {
    std::vector<std::string> ips;
    for (const _ban& ban : sentrel_test_peer::banned(registry)) {
      ips.push_back(ban.ip);
    }
    return ips;
  }
};

TEST_F(SweeperPassTest, LiftsEveryExpiredBanInOnePass) {
  // Two adjacent expired bans, a fresh one between expired ones, a repeat
  // (which loads as one ban with its predecessor: one rule, one deletion).
  write_file(store, aged("192.0.2.1", 120) + aged("192.0.2.2", 120) + aged("192.0.2.3", 5) +
                        aged("192.0.2.4", 60) + aged("192.0.2.1", 61));
  auto registry = make_registry(1);
  EXPECT_TRUE(firewall.calls().empty());  // loading runs nothing
  sentrel_test_peer::lift_expired_bans(*registry);
  EXPECT_EQ(addresses(*registry), std::vector<std::string>{"192.0.2.3"});
  EXPECT_EQ(read_file(store).rfind("192.0.2.3-", 0), 0U);
  EXPECT_EQ(firewall.calls(), (std::vector<std::string>{"delete deny from 192.0.2.1 to any",
                                                        "delete deny from 192.0.2.2 to any",
                                                        "delete deny from 192.0.2.4 to any"}));
}

TEST_F(SweeperPassTest, ZeroMinutesLiftsEveryBan) {
  write_file(store, aged("192.0.2.1", 3600));
  auto registry = make_registry(0);
  ASSERT_TRUE(registry->ban("192.0.2.2"));
  sentrel_test_peer::lift_expired_bans(*registry);
  EXPECT_TRUE(addresses(*registry).empty());
  EXPECT_EQ(read_file(store), "");
  EXPECT_EQ(firewall.deny_rules_for("192.0.2.2"), 0);
}

// Every 32-bit count of minutes is a sound setting: ban lengths are kept in
// 64-bit seconds, failure windows are cut to 2^32-1 seconds.
TEST_F(SweeperPassTest, LongBansDoNotWrapIntoShortOnes) {
  // 71582789 minutes overflow 32 bits of seconds (to 44 s); they must not,
  // nor must the largest count.
  for (const std::uint32_t minutes : {71582789U, std::numeric_limits<std::uint32_t>::max()}) {
    SCOPED_TRACE(minutes);
    write_file(store, aged("192.0.2.1", 120));
    const std::size_t earlier_calls = firewall.calls().size();
    auto registry = make_registry(minutes, minutes);
    EXPECT_EQ(sentrel_test_peer::ban_seconds(*registry), std::int64_t{minutes} * 60);
    EXPECT_EQ(sentrel_test_peer::fail_window(*registry), std::numeric_limits<std::uint32_t>::max());
    sentrel_test_peer::lift_expired_bans(*registry);
    EXPECT_EQ(addresses(*registry), std::vector<std::string>{"192.0.2.1"});
    ASSERT_TRUE(registry->ban("192.0.2.2"));
    const ban_entry made = registry->bans().back();
    EXPECT_EQ(made.expires_at - made.banned_at, std::int64_t{minutes} * 60);
    EXPECT_EQ(firewall.calls().size(), earlier_calls + 1) << "only the new ban ran a command";
    registry.reset();
    ::unlink(store.c_str());
    ::unlink((store + ".ufw-pending").c_str());
    firewall.set_empty();
  }
}

TEST_F(SweeperPassTest, DropsCountersWhoseWindowHasPassed) {
  auto registry = make_registry(1, 10);
  for (const char* address : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    ASSERT_TRUE(registry->fail(address));
  }
  ASSERT_TRUE(sentrel_test_peer::age_failure(*registry, "203.0.113.1", std::time_t{10} * 60));
  ASSERT_TRUE(sentrel_test_peer::age_failure(*registry, "203.0.113.2", std::time_t{10} * 60 - 30));
  ASSERT_TRUE(sentrel_test_peer::age_failure(*registry, "203.0.113.3", std::time_t{24} * 3600));
  sentrel_test_peer::drop_expired_failures(*registry);
  const auto failed = sentrel_test_peer::failed(*registry);
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed.count("203.0.113.2"), 1U);
}

}  // namespace
}  // namespace vekdor::testing
