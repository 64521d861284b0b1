// Many host threads at once, with the sweeper running.
#include <gtest/gtest.h>

#include <atomic>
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
        // 7 and 40 share no factor, so each thread visits every address once, in an order shifted
        // by t. That gives each address eight failures, one per thread.
        const int a = (i * 7 + t) % addresses;
        // For a given address (i + t) % 4 equals (2t - a) % 4, so only even addresses reach ban or
        // the whitelist. Address 1 is banned by its failures alone.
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

TEST_F(ConcurrencyTest, GroupCommitRecordsStoresAndDeniesEachBanOnce) {
  // Slow firewall answers make the bans that arrive meanwhile queue up and
  // go into later batches together. Each address is banned by two threads,
  // in two spellings.
  constexpr int threads = 32;
  constexpr int per_thread = 8;
  // Two threads share each address: 32 * 8 / 2 = 128.
  constexpr int addresses = threads * per_thread / 2;
  firewall.set_delay_ms(20);
  auto registry = make_registry(60, 30, 3);
  auto spelling = [](int a, bool mapped) {
    return (mapped ? "::ffff:198.51." : "198.51.") + std::to_string(100 + a / 256) + "." +
           std::to_string(a % 256);
  };
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Threads t and t + 16 get the same block: t = 3 and t = 19 with i = 2 both give 26, the
        // second in the mapped spelling.
        const int a = (t % (threads / 2)) * per_thread + i;
        // The second caller for an address must get true as well, though it adds no ban.
        if (!registry->ban(spelling(a, t >= threads / 2))) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(refused, 0);

  std::map<std::string, int> recorded;
  for (const vekdor::ban_entry& ban : registry->bans()) {
    // Canonical keys make both spellings count as one address, so a double ban shows as 2.
    ++recorded[vekdor::canonical_ip(ban.address)];
  }
  std::map<std::string, int> stored;
  for (const std::string& line : read_lines(store)) {
    ++stored[vekdor::canonical_ip(vekdor::store::parse_line(line, 3600).ip)];
  }
  std::map<std::string, int> denied;
  for (const std::string& call : firewall.calls()) {
    ++denied[call];
  }
  // Checked before the loop below, whose operator[] would add missing names to the map.
  ASSERT_EQ(recorded.size(), static_cast<std::size_t>(addresses));
  EXPECT_EQ(stored, recorded);
  // Keys are whole commands, so an extra command of any kind breaks the equality.
  EXPECT_EQ(denied.size(), recorded.size());
  for (int a = 0; a < addresses; ++a) {
    const std::string name = spelling(a, false);
    EXPECT_EQ(recorded[name], 1) << name;
    EXPECT_EQ(denied["prepend deny from " + name + " to any"], 1) << name;
    EXPECT_EQ(firewall.deny_rules_for(name), 1) << name;
  }
}

TEST_F(ConcurrencyTest, BanListSnapshotsStayWholeUnderChange) {
  auto registry = make_registry(60, 30, 3);
  std::atomic<bool> changing{true};
  std::thread changer([&] {
    for (int round = 0; round < 20; ++round) {
      for (int a = 0; a < 5; ++a) {
        registry->ban("192.0.2." + std::to_string(a));
      }
      for (int a = 0; a < 5; ++a) {
        registry->lift("192.0.2." + std::to_string(a));
      }
    }
    changing = false;
  });
  std::size_t snapshots = 0;
  // The second condition ensures one snapshot even if the changer finishes first.
  while (changing || snapshots == 0) {
    const std::vector<vekdor::ban_entry> list = registry->bans();
    std::set<std::string> seen;
    for (const vekdor::ban_entry& ban : list) {
      // Not ASSERT: returning early would destroy a joinable thread, which terminates the program.
      EXPECT_TRUE(seen.insert(ban.address).second) << "listed twice: " << ban.address;
      EXPECT_EQ(ban.expires_at, ban.banned_at + 3600) << ban.address;
    }
    EXPECT_LE(list.size(), 5U);
    ++snapshots;
  }
  changer.join();
  EXPECT_TRUE(registry->bans().empty());
}

}  // namespace
}  // namespace vekdor::testing
