// A ban of an address whose ban has expired but has not been swept yet, or
// whose sweeper lift is queued but not begun, renews it: a fresh record,
// stored and counted in the repeat series, its rule in force, and the next
// sweep leaves it alone.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"

namespace vekdor::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* address = "192.0.2.9";
constexpr std::time_t hour = 3600;

// Polls `done` every millisecond for up to 400 ms (less than the stand-in's
// delay, so that a batch under way is still under way).
bool soon(const std::function<bool()>& done) {
  for (int waited = 0; waited < 400 && !done(); ++waited) {
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class RenewalTest : public registry_fixture {
 protected:
  std::unique_ptr<sentrel> make_escalating_registry() {
    options settings;
    settings.db_path = store;
    settings.ban_minutes = 60;
    settings.fail_limit = 3;
    settings.repeat_factor = 2;
    settings.cut_connections = false;
    return std::make_unique<sentrel>(settings);
  }

  // A registry over a store whose one ban, of `address`, ended an hour ago
  // and whose rule is still in the firewall, as before the sweeper's pass:
  // the first of its series.
  std::unique_ptr<sentrel> make_registry_with_expired_ban() {
    make_escalating_registry()->ban(address);  // puts the rule in place
    const std::time_t ended = std::time(nullptr) - hour;
    write_file(store, std::string(address) + "-" + std::to_string(ended - hour) + "\n");
    write_file(store + ".history", std::string(address) + " 1 " + std::to_string(ended) + "\n");
    return make_escalating_registry();
  }

  // Checks that `address` holds one ban made at `before` or later, lasting
  // `seconds`, in memory, in the firewall, in the store, and after a sweep.
  void expect_renewed(sentrel& registry, std::time_t before, std::time_t seconds) {
    const std::vector<ban_entry> list = registry.bans();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_GE(list[0].banned_at, before);
    EXPECT_EQ(list[0].expires_at - list[0].banned_at, seconds);
    EXPECT_EQ(firewall.deny_rules_for(address), 1);
    sentrel_test_peer::lift_expired_bans(registry);
    EXPECT_TRUE(registry.is_banned(address)) << "the sweep lifted the renewed ban";
    EXPECT_EQ(firewall.deny_rules_for(address), 1);
    const std::vector<std::string> lines = read_lines(store);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], std::string(address) + "-@" + std::to_string(list[0].banned_at) + "," +
                            std::to_string(list[0].expires_at));
  }
};

TEST_F(RenewalTest, EveryKindOfBanRenewsAnExpiredUnsweptBan) {
  struct renewal_case {
    const char* name;
    std::function<bool(sentrel&)> ban;
    std::time_t seconds;  // how long the renewed ban lasts
  };
  const std::vector<renewal_case> cases = {
      {"ban", [](sentrel& r) { return r.ban(address); }, 2 * hour},  // second of its series
      {"fail at the limit",
       [](sentrel& r) { return r.fail(address) && r.fail(address) && r.fail(address); }, 2 * hour},
      {"ban_until",
       [](sentrel& r) {
         const std::time_t now = std::time(nullptr);
         return r.ban_until(address, now, now + 600);
       },
       600},
  };
  for (const renewal_case& each : cases) {
    SCOPED_TRACE(each.name);
    auto registry = make_registry_with_expired_ban();
    ASSERT_TRUE(registry->is_banned(address)) << "an expired ban counts until it is swept";
    const std::time_t before = std::time(nullptr);
    EXPECT_TRUE(each.ban(*registry));
    expect_renewed(*registry, before, each.seconds);
    registry.reset();
    const auto restarted = make_escalating_registry();
    ASSERT_EQ(restarted->bans().size(), 1U);
    EXPECT_GE(restarted->bans()[0].banned_at, before) << "the renewal was not stored";
  }
}

// The sweeper has queued the expired ban's lift behind a batch still at the
// firewall; a ban of the address then gives that lift up and renews the ban.
TEST_F(RenewalTest, BanRenewsAnExpiredBanWhoseLiftIsQueued) {
  auto registry = make_registry_with_expired_ban();
  firewall.set_delay_ms(500);
  std::thread other([&] { registry->ban("192.0.2.10"); });
  ASSERT_TRUE(soon([&] { return sentrel_test_peer::committing(*registry); }));
  std::thread sweeper([&] { sentrel_test_peer::lift_expired_bans(*registry); });
  ASSERT_TRUE(soon([&] { return sentrel_test_peer::queued(*registry) == 1; }))
      << "the sweeper queued no lift";
  const std::time_t before = std::time(nullptr);
  EXPECT_TRUE(registry->ban(address));
  sweeper.join();
  other.join();
  firewall.set_delay_ms(0);
  ASSERT_TRUE(registry->lift("192.0.2.10"));
  expect_renewed(*registry, before, 2 * hour);
}

}  // namespace
}  // namespace vekdor::testing
