// Many host threads reporting failures for thousands of addresses while the
// sweeper's passes run: every address is banned once, everywhere, and
// nothing deadlocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "never_expires.hpp"
#include "numbered_address.hpp"
#include "plain_stand_in.hpp"
#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"
#include "store_format.hpp"

namespace vekdor::testing {
namespace {

// Counts the threads still at work; wait_all gives up at a deadline.
class work_latch {
 public:
  explicit work_latch(int count) : left_(count) {}
  void done() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--left_ == 0) {
      all_done_.notify_all();
    }
  }
  bool wait_all(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return all_done_.wait_for(lock, limit, [this] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_done_;
  int left_;
};

class LoadTest : public registry_fixture {
 protected:
  void SetUp() override { put_plain_stand_in_first_on_path(); }
};

TEST_F(LoadTest, ThirtyTwoThreadsBanTenThousandAddressesOnceEach) {
  constexpr int threads = 32;
  constexpr std::size_t addresses = 10000;
  constexpr std::uint32_t limit = 3;
  // Generous: far beyond what the work takes on a slow machine; past it the
  // test fails instead of hanging.
  constexpr std::chrono::seconds watchdog(1200);

  // Each address reported exactly `limit` times, the reports shuffled over
  // the threads.
  std::vector<std::size_t> reports;
  for (std::size_t index = 0; index < addresses; ++index) {
    reports.insert(reports.end(), limit, index);
  }
  std::shuffle(reports.begin(), reports.end(), std::mt19937(20240601));

  auto registry = make_registry(never_expires_minutes, 30, limit);
  work_latch callers_left(threads);
  std::atomic<bool> calling{true};
  std::atomic<long> passes{0};
  const auto start = std::chrono::steady_clock::now();

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t at = static_cast<std::size_t>(t); at < reports.size(); at += threads) {
        registry->fail(numbered_address(reports[at]));
      }
      callers_left.done();
    });
  }
  // The sweeper's own passes come once a minute; these come all the time.
  std::thread sweeping([&] {
    while (calling) {
      sentrel_test_peer::lift_expired_bans(*registry);
      sentrel_test_peer::drop_expired_failures(*registry);
      ++passes;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  if (!callers_left.wait_all(watchdog)) {
    std::cerr << "load test: the callers did not finish within " << watchdog.count()
              << " s; stopping the test program" << std::endl;
    std::abort();  // threads blocked inside the registry cannot be joined
  }
  calling = false;
  for (std::thread& worker : workers) {
    worker.join();
  }
  sweeping.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "load test: " << reports.size() << " failure reports for " << addresses
            << " addresses from " << threads << " threads, " << passes
            << " sweeper passes alongside, in " << seconds << " s" << std::endl;

  // In memory: each address once, and no counter left.
  std::map<std::string, int> in_memory;
  for (const _ban& ban : sentrel_test_peer::banned(*registry)) {
    ++in_memory[ban.ip];
  }
  EXPECT_TRUE(sentrel_test_peer::failed(*registry).empty());
  // In the store.
  std::map<std::string, int> in_store;
  for (const std::string& line : read_lines(store)) {
    ++in_store[store::parse_line(line, 0).ip];
  }
  // In the firewall: one command and one deny rule per address.
  std::map<std::string, int> commands;
  for (const std::string& call : firewall.calls()) {
    ++commands[call];
  }
  std::map<std::string, int> rules;
  for (const std::string& rule : firewall.rules()) {
    ++rules[rule];
  }
  const auto count_of = [](const std::map<std::string, int>& counts, const std::string& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
  };
  int wrong = 0;
  for (std::size_t index = 0; index < addresses && wrong < 10; ++index) {
    const std::string address = numbered_address(index);
    const int counts[] = {count_of(in_memory, address), count_of(in_store, address),
                          count_of(commands, "prepend deny from " + address + " to any"),
                          count_of(rules, "deny from " + address)};
    if (std::count(std::begin(counts), std::end(counts), 1) != 4) {
      ++wrong;
      ADD_FAILURE() << address << ": " << counts[0] << " in memory, " << counts[1]
                    << " in the store, " << counts[2] << " commands, " << counts[3]
                    << " deny rules";
    }
  }
  EXPECT_EQ(in_memory.size(), addresses);
  EXPECT_EQ(in_store.size(), addresses);
  EXPECT_EQ(commands.size(), addresses);
}

}  // namespace
}  // namespace vekdor::testing
