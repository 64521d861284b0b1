// Many host threads at once, with the sweeper running.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"
#include "store_format.hpp"

namespace vekdor::testing {
namespace {

class ConcurrencyTest : public registry_fixture {};

TEST_F(ConcurrencyTest, ParallelCallersBanEachAddressOnce) {
  constexpr int threads = 8;
  constexpr int addresses = 40;
  auto registry = make_registry(60, 30, 3);
  auto address = [](int i) { return "198.51.100." + std::to_string(i); };

  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < addresses; ++i) {
        const int a = (i * 7 + t) % addresses;
        switch ((i + t) % 4) {
          case 0:
            registry->ban(address(a));
            break;
          case 1:
            registry->is_banned(address(a));
            break;
          case 2:
            registry->add_white_list("203.0.113." + std::to_string(a));
            break;
          default:
            break;
        }
        registry->fail(address(a));
        registry->fail("203.0.113." + std::to_string(a));
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }

  const std::vector<_ban> bans = sentrel_test_peer::banned(*registry);
  std::set<std::string> unique;
  for (const _ban& ban : bans) {
    EXPECT_TRUE(unique.insert(ban.ip).second) << "banned twice: " << ban.ip;
  }
  for (const _ban& ban : bans) {
    EXPECT_EQ(firewall.deny_rules_for(ban.ip), 1) << ban.ip;
  }
  // Every 198.51.100.x went through ban or eight failures: all are banned.
  for (int a = 0; a < addresses; ++a) {
    EXPECT_EQ(unique.count(address(a)), 1U) << address(a);
  }
  std::map<std::string, int> stored;
  for (const std::string& line : read_lines(store)) {
    ++stored[store::parse_line(line, 0).ip];
  }
  EXPECT_EQ(stored.size(), unique.size());
  for (const auto& [ip, count] : stored) {
    EXPECT_EQ(count, 1) << ip;
    EXPECT_EQ(unique.count(ip), 1U) << ip;
  }
}

}  // namespace
}  // namespace vekdor::testing
