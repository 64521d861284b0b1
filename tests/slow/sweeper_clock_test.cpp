// The real sweeper thread against the real clock. Its period is a minute, so
// each test waits for one or two passes.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"
#include "wait_until.hpp"

namespace vekdor::testing {
namespace {

class SweeperClockTest : public registry_fixture {};

TEST_F(SweeperClockTest, LiftsAOneMinuteBanWithinTwoPasses) {
  auto registry = make_registry(1);
  ASSERT_TRUE(registry->ban("192.168.2.74"));
  ASSERT_EQ(firewall.deny_rules_for("192.168.2.74"), 1);
  EXPECT_TRUE(within(128, [&] { return !registry->is_banned("192.168.2.74"); }));
  EXPECT_EQ(read_file(store), "");
  EXPECT_EQ(firewall.deny_rules_for("192.168.2.74"), 0);
}

TEST_F(SweeperClockTest, FirstPassFollowsEachRegistrysOwnDurations) {
  // One registry with zero minutes for bans and windows, one with bans too
  // long for 32 bits of seconds; both see their first pass.
  write_file(store, "192.0.2.1-" + std::to_string(std::time(nullptr)) + "\n");
  temp_dir other_dir;
  const std::string other_store = other_dir.file("sentrel.db");
  write_file(other_store, "192.0.2.2-" + std::to_string(std::time(nullptr) - 120) + "\n");

  auto zero = make_registry(0, 0, 3);
  sentrel long_bans(71582789, 30, 3, other_store);  // 71582789 * 60 > 2^32
  ASSERT_TRUE(zero->fail("203.0.113.1"));
  ASSERT_TRUE(long_bans.fail("203.0.113.1"));

  EXPECT_TRUE(within(90, [&] {
    return !zero->is_banned("192.0.2.1") && sentrel_test_peer::failed(*zero).empty();
  }));
  EXPECT_EQ(read_file(store), "");
  EXPECT_TRUE(long_bans.is_banned("192.0.2.2"));
  EXPECT_EQ(sentrel_test_peer::failed(long_bans).size(), 1U);
}

TEST_F(SweeperClockTest, DestroyingRightAfterConstructionReturns) {
  // Each destruction stops the sweeper within about a second. They run on a
  // thread of their own, so that a hang fails the test when the watchdog
  // gives up instead of waiting for CTest's time limit; a thread still stuck
  // then is left behind, holding nothing of the fixture but copies.
  constexpr auto watchdog = std::chrono::seconds(60);
  const std::string path = store;
  std::packaged_task<void()> destroy_three([path] {
    for (int i = 0; i < 3; ++i) {
      sentrel registry(1, 30, 3, path);
    }
  });
  std::future<void> destroyed = destroy_three.get_future();
  std::thread destroyer(std::move(destroy_three));
  if (destroyed.wait_for(watchdog) != std::future_status::ready) {
    destroyer.detach();
    FAIL() << "three registries were not all destroyed within " << watchdog.count() << " s";
  }
  destroyer.join();
}

}  // namespace
}  // namespace vekdor::testing
