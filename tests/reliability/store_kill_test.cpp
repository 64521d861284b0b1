// The store's appends and the repeat history survive their writer being
// killed with SIGKILL at any moment: what loads afterwards is one whole state
// of what was written, a torn last line at most, which is dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ban_store.hpp"
#include "child_function.hpp"
#include "numbered_address.hpp"
#include "store_format.hpp"
#include "temp_dir.hpp"

namespace vekdor::testing {
namespace {

constexpr std::int64_t an_hour = 3600;

// Starts `body` in a child of its own, kills it with SIGKILL `delay` after
// it has called its `ready` (its work begins), and reaps it. False when it
// ended by itself.
bool run_and_kill(const child_work& body, std::chrono::microseconds delay) {
  const std::unique_ptr<child_program> child = start_in_child(body);
  if (!child->running()) {
    return false;
  }
  std::this_thread::sleep_for(delay);
  child->stop(SIGKILL);
  return child->end_signal() == SIGKILL;
}

class StoreKillTest : public ::testing::Test {
 protected:
  temp_dir dir;
  const std::string path = dir.file("sentrel.db");
  std::mt19937 random{std::random_device{}()};
};

TEST_F(StoreKillTest, AppendKilledMidWriteLeavesATornLineThatIsDropped) {
  // The writer appends large batches until it is killed; every load must
  // give the bans in order, a whole prefix of what was appended. A kill
  // rarely cuts a write() short, so every other round also cuts the file
  // inside its last line, as a short write or a power cut leaves it: the
  // cut line is dropped, or counts when what is left of it still reads.
  constexpr int kills = 30;
  constexpr std::size_t batch = 20000;     // about 300 kB in one write
  constexpr std::size_t largest = 300000;  // then the test starts a new store
  const repeat_policy defaults{60, 1, 0, 10080};
  std::uniform_int_distribution<int> delay_us(0, 20000);
  std::size_t stored = 0;
  int torn = 0;
  int cut_short = 0;
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", " + std::to_string(stored) + " stored");
    if (stored > largest) {
      ::unlink(path.c_str());
      stored = 0;
    }
    ASSERT_TRUE(run_and_kill(
        [&](const std::function<void()>& ready) -> int {
          ban_store store(path, defaults);
          std::vector<_ban> all = store.load();
          const std::time_t now = std::time(nullptr);
          for (std::size_t appends = 0;; ++appends) {
            const std::size_t first_new = all.size();
            for (std::size_t at = 0; at < batch; ++at) {
              const std::size_t index = (first_new + at) % numbered_address_count;
              all.push_back(_ban{numbered_address(index), now, now + an_hour});
            }
            store.append(all, first_new);
            if (appends == 0) {
              ready();  // the kill comes during one of the appends that follow
            }
          }
        },
        std::chrono::microseconds(delay_us(random))));

    if (kill % 2 == 1) {
      // Cut strictly inside the last line; a kill that already left a tail
      // of two bytes or less has nothing left to cut inside.
      const std::string text = read_file(path);
      const std::size_t last_line = text.size() < 2 ? 0 : text.rfind('\n', text.size() - 2) + 1;
      if (text.size() >= 3 && last_line + 1 <= text.size() - 2) {
        std::uniform_int_distribution<std::size_t> cut(last_line + 1, text.size() - 2);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut(random))), 0);
        ++cut_short;
      }
    }
    ::testing::internal::CaptureStderr();
    std::vector<_ban> loaded;
    ASSERT_NO_THROW(loaded = ban_store(path, defaults).load());
    torn += ::testing::internal::GetCapturedStderr().empty() ? 0 : 1;
    ASSERT_GE(loaded.size(), stored);
    for (std::size_t at = 0; at < loaded.size(); ++at) {
      ASSERT_EQ(numbered_index(loaded[at].ip), at % numbered_address_count) << "line " << at;
    }
    stored = loaded.size();
    // The repair leaves a file that ends in a line feed.
    const std::string text = read_file(path);
    ASSERT_TRUE(text.empty() || text.back() == '\n');
  }
  EXPECT_GT(stored, 0U);
  std::cout << "append kill test: " << kills << " kills, " << torn << " torn last lines dropped ("
            << cut_short << " of them cut by the test); " << stored << " bans stored" << std::endl;
}

TEST_F(StoreKillTest, RepeatHistorySurvivesKills) {
  // The writer records bans of three addresses in turn and, after each
  // record has returned, notes its number in a file of its own. After a
  // kill the history holds every noted record and at most one more, and
  // each address's count is exactly its share of them.
  constexpr int kills = 30;
  const repeat_policy escalating{60, 2, 0, 10080};
  const std::string noted = dir.file("noted");
  const std::string addresses[] = {"192.0.2.1", "192.0.2.2", "2001:db8::3"};
  std::uniform_int_distribution<int> delay_us(1000, 30000);
  std::size_t recorded = 0;
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", " + std::to_string(recorded) + " recorded");
    ::unlink(noted.c_str());
    ASSERT_TRUE(run_and_kill(
        [&](const std::function<void()>& ready) -> int {
          ban_store store(path, escalating);
          store.load();
          ready();
          const int note = ::open(noted.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
          for (std::size_t index = recorded;; ++index) {
            const std::time_t now = std::time(nullptr);
            if (!store.record(addresses[index % 3], now, now + 60)) {
              ::_exit(1);
            }
            const std::string line = std::to_string(index) + "\n";
            if (::write(note, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
              ::_exit(1);
            }
          }
        },
        std::chrono::microseconds(delay_us(random))));

    ASSERT_NO_THROW(ban_store(path, escalating).load());  // compacts the history
    std::map<std::string, std::uint64_t> counts;
    for (const std::string& line : read_lines(path + ".history")) {
      const store::history_line entry = store::parse_history_line(line);
      counts[entry.address] = entry.count;
    }
    std::size_t total = 0;
    for (const auto& entry : counts) {
      total += entry.second;
    }
    const std::vector<std::string> notes = read_lines(noted);
    const std::size_t acknowledged = notes.empty() ? recorded : std::stoul(notes.back()) + 1;
    ASSERT_GE(total, acknowledged);
    ASSERT_LE(total, acknowledged + 1);
    for (std::size_t a = 0; a < 3; ++a) {
      const std::size_t share = total / 3 + (a < total % 3 ? 1 : 0);
      EXPECT_EQ(counts[addresses[a]], share) << addresses[a];
    }
    recorded = total;
  }
  EXPECT_GT(recorded, 0U);
  // And the lengths follow the counts.
  const ban_store store(path, escalating);
  EXPECT_EQ(store.ban_seconds_for("198.51.100.1", std::time(nullptr)), an_hour);
  std::cout << "history kill test: " << kills << " kills, " << recorded << " records kept"
            << std::endl;
}

}  // namespace
}  // namespace vekdor::testing
