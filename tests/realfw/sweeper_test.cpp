// The real sweeper lifting, from the real firewall, bans that an earlier
// registry stored. Waits for one pass (about a minute).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "live_firewall.hpp"
#include "real_firewall_fixture.hpp"
#include "wait_until.hpp"

namespace vekdor::testing {
namespace {

using strings = std::vector<std::string>;

class RealSweeper : public real_firewall_fixture {};

TEST_F(RealSweeper, StoredBansAreLiftedAtTheFirstPass) {
  const firewall_snapshot before = take_snapshot();
  const strings ipv4_chain = user_chain(ip_family::ipv4);
  const strings ipv6_chain = user_chain(ip_family::ipv6);
  {
    // An earlier run of the host program: hour-long bans, still in place
    // when it ends.
    auto earlier = make_registry(60);
    ASSERT_TRUE(earlier->ban("192.168.2.74"));
    ASSERT_TRUE(earlier->ban("2001:db8::1"));
  }
  ASSERT_EQ(read_lines(store).size(), 2U);
  ASSERT_EQ(user_chain(ip_family::ipv4), with_drop_rule_first(ipv4_chain, "192.168.2.74"));
  ASSERT_EQ(user_chain(ip_family::ipv6), with_drop_rule_first(ipv6_chain, "2001:db8::1"));
  const firewall_snapshot banned = take_snapshot();

  auto later = make_registry(0);
  EXPECT_TRUE(later->is_banned("192.168.2.74"));
  EXPECT_TRUE(later->is_banned("2001:db8::1"));
  EXPECT_EQ(changes(banned, take_snapshot()), "");  // loading runs no command

  EXPECT_TRUE(within(
      150, [&] { return !later->is_banned("192.168.2.74") && !later->is_banned("2001:db8::1"); }));
  EXPECT_EQ(changes(before, take_snapshot()), "");
  EXPECT_EQ(read_file(store), "");
}

}  // namespace
}  // namespace vekdor::testing
