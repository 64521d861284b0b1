// Ten thousand bans made by three hosts at once: every host ends with every
// ban exactly once, in its list and in its firewall.
#include <string>
#include <vector>

#include "fleet_fixture.hpp"

namespace vekdor::testing {
namespace {

TEST_F(FleetTest, TenThousandBansFromThreeHostsAtOnceConverge) {
  constexpr int each = 3334;
  constexpr int all = 3 * each;
  std::vector<std::unique_ptr<fleet_host>> hosts;
  // Each host takes 6,668 bans from the other two within a minute or so:
  // far past the default budget of another host (300 a minute), so this
  // fleet gives each origin room for all of its bans.
  const std::string budget = std::to_string(each);
  for (const char* name : {"A", "B", "C"}) {
    hosts.push_back(start(name, {"--origin-per-minute", budget, "--origin-held", budget}));
  }
  for (const std::string& answer : ban_runs_at_once(hosts, each, 600)) {
    ASSERT_EQ(answer, "ok " + std::to_string(each));
  }
  std::string errors;
  for (auto& host : hosts) {
    errors += host->errors();
  }
  EXPECT_TRUE(hosts_agree(each_of(hosts), audit(all), audit_of_all(all), 300))
      << "listed once, denied once, bans in all; stderr:\n"
      << errors;
}

}  // namespace
}  // namespace vekdor::testing
