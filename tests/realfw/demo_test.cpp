// The demonstration program end to end against the real firewall (100 s).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "live_firewall.hpp"
#include "real_firewall_fixture.hpp"
#include "run_program.hpp"

namespace vekdor::testing {
namespace {

class RealDemo : public real_firewall_fixture {};

TEST_F(RealDemo, BansItsAddressAndLiftsItBeforeItEnds) {
  const firewall_snapshot before = take_snapshot();
  program_result result;
  std::atomic<bool> ended{false};
  std::thread demo([&] {
    result = run_program({SENTREL_DEMO_PATH}, dir.path());
    ended = true;
  });
  // The rule stands from the ban, right after the start, until a sweep a
  // minute later at the earliest: look for it while the demo runs.
  bool rule_seen = false;
  while (!ended && !rule_seen) {
    rule_seen = occurrences(user_chain(ip_family::ipv4), drop_rule("192.168.2.74")) == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  demo.join();

  EXPECT_TRUE(rule_seen);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "1\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(changes(before, take_snapshot()), "");
  EXPECT_TRUE(file_exists(store));
  EXPECT_EQ(read_file(store), "");
}

}  // namespace
}  // namespace vekdor::testing
