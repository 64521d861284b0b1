// The store survives its writer being killed at any moment, inside an
// append (a ban) or a rewrite (a lift): a registry that starts afterwards
// loads it without error and finds every ban that had been stored before the
// writer started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "never_expires.hpp"
#include "numbered_address.hpp"
#include "plain_stand_in.hpp"
#include "registry_fixture.hpp"
#include "run_program.hpp"
#include "sentrel_test_peer.hpp"

namespace vekdor::testing {
namespace {

class CrashConsistencyTest : public registry_fixture {
 protected:
  void SetUp() override { put_plain_stand_in_first_on_path(); }

  // Removes the temporary files that killed rewrites left behind and says
  // whether there was one: the kill came inside a rewrite.
  bool remove_left_temporary_files() {
    bool found = false;
    for (const std::string& name : names_in(dir.path())) {
      if (name.rfind("sentrel.db.", 0) == 0 && name != "sentrel.db.lock" &&
          name != "sentrel.db.firewall") {
        std::filesystem::remove(dir.file(name));
        found = true;
      }
    }
    return found;
  }

  // Waits until no process holds the store's lock. A firewall command that
  // the killed writer was starting holds the lock's descriptor until its
  // exec closes it, and it runs in a process group of its own, which the
  // kill does not reach.
  void wait_until_the_store_is_free() {
    const int lock = ::open((store + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    EXPECT_EQ(::flock(lock, LOCK_EX), 0);
    ::close(lock);
  }

  // Writes a store of `count` bans of numbered_address(0) on.
  void seed_store(std::size_t count) {
    std::string contents;
    const std::time_t now = std::time(nullptr);
    for (std::size_t index = 0; index < count; ++index) {
      contents += numbered_address(index) + "-" + std::to_string(now) + "\n";
    }
    write_file(store, contents);
  }

  // Waits until the stand-in has received more than `calls` commands: the
  // writer is in its ban loop. False when the writer ended first.
  bool wait_for_ban_loop(child_program& writer, std::size_t calls) {
    while (firewall.calls().size() <= calls) {
      if (!writer.running()) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// Whether `next` may follow `previous` in the store of sentrel_ban_forever:
// the next index, or the one after it when the next was banned and lifted.
bool may_follow(std::size_t previous, std::size_t next) {
  return next == previous + 1 || (next == previous + 2 && (previous + 1) % 2 == 1);
}

TEST_F(CrashConsistencyTest, StoreLoadsWholeAfterEveryKill) {
  // A store of a few thousand lines takes a while to rewrite, so some kills
  // land inside a rewrite. A rewrite in place (truncate, then write) is
  // caught by this check within a few dozen kills. How many kills came
  // inside a rewrite is reported, not asserted: where a kill lands depends
  // on the machine's speed.
  constexpr std::size_t seeded = 3000;  // even: the writer's pattern starts afresh
  constexpr int kills = 150;
  seed_store(seeded);

  const unsigned seed = std::random_device{}();
  std::cout << "crash test: random seed " << seed << std::endl;
  std::mt19937 random(seed);
  // After its first command the writer makes a ban every few milliseconds.
  std::uniform_int_distribution<int> delay_us(0, 20000);

  std::size_t stored = seeded;
  std::size_t next_index = seeded;
  int inside_a_rewrite = 0;
  std::vector<std::future<void>> retiring;  // each registry takes a second to stop
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + " of the writer that started with " +
                 std::to_string(stored) + " bans stored");
    {
      // In a group of its own, so that the kill takes the commands it runs too.
      program_launch how;
      how.argv = {SENTREL_BAN_FOREVER_PATH, store, std::to_string(next_index)};
      how.own_group = true;
      child_program writer(how);
      ASSERT_TRUE(wait_for_ban_loop(writer, firewall.calls().size()))
          << "the writer ended with status " << writer.wait_status();
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      ASSERT_TRUE(writer.running()) << "the writer ended with status " << writer.wait_status();
      writer.stop(SIGKILL);
    }
    inside_a_rewrite += remove_left_temporary_files() ? 1 : 0;
    wait_until_the_store_is_free();

    std::unique_ptr<sentrel> reloaded;
    ASSERT_NO_THROW(reloaded = make_registry(never_expires_minutes));
    const std::vector<_ban> bans = sentrel_test_peer::banned(*reloaded);
    ASSERT_GE(bans.size(), stored);
    // One whole state of the writer's list: the seeded bans and then its
    // own, in the order it made them, less those it lifted.
    for (std::size_t index = 0; index < seeded; ++index) {
      ASSERT_EQ(bans[index].ip, numbered_address(index)) << "line " << index;
    }
    std::size_t previous = seeded - 1;
    for (std::size_t line = seeded; line < bans.size(); ++line) {
      const std::size_t index = numbered_index(bans[line].ip);
      ASSERT_EQ(bans[line].ip, numbered_address(index)) << "line " << line;
      ASSERT_TRUE(may_follow(previous, index))
          << "line " << line << ": " << previous << " then " << index;
      previous = index;
    }
    stored = bans.size();
    next_index = previous + 1;
    retiring.push_back(std::async(
        std::launch::async, [registry = std::move(reloaded)]() mutable { registry.reset(); }));
  }
  for (std::future<void>& stopping : retiring) {
    stopping.get();
  }
  EXPECT_GT(stored, seeded) << "the writer stored nothing";
  std::cout << "crash test: " << kills << " kills survived, " << inside_a_rewrite
            << " of them inside a store rewrite (its temporary file left behind); the store grew"
            << " from " << seeded << " to " << stored << " bans" << std::endl;
}

}  // namespace
}  // namespace vekdor::testing
