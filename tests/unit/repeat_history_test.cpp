// Repeat offenders: how long the n-th ban lasts, and the history of series
// that the store keeps across restarts.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ban_store.hpp"
#include "repeat_policy.hpp"
#include "temp_dir.hpp"

namespace vekdor::testing {
namespace {

constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t most_minutes = std::numeric_limits<std::uint32_t>::max();

TEST(RepeatPolicy, BanLengthsStepCapAndSaturate) {
  struct length {
    repeat_policy policy;  // ban_minutes, factor, max_ban_minutes, window_minutes
    std::uint64_t n;
    std::int64_t seconds;
  };
  const length cases[] = {
      // Doubling from an hour.
      {{60, 2, 0, 10080}, 1, 3600},
      {{60, 2, 0, 10080}, 2, 7200},
      {{60, 2, 0, 10080}, 3, 14400},
      {{60, 2, 0, 10080}, 10, 3600LL << 9},
      {{60, 3, 0, 10080}, 3, 32400},
      // Factor 1 (or 0) is off: every ban lasts ban_minutes.
      {{60, 1, 0, 10080}, 5, 3600},
      {{60, 0, 0, 10080}, 5, 3600},
      // The cap.
      {{60, 2, 300, 10080}, 3, 14400},
      {{60, 2, 300, 10080}, 4, 18000},
      {{60, 2, 300, 10080}, 1000, 18000},
      {{60, 2, 30, 10080}, 1, 3600},  // a cap below the first ban leaves it
      {{60, 2, 30, 10080}, 3, 3600},
      // Saturation: the product is held at the largest time, not wrapped.
      {{most_minutes, 2, 0, 10080}, 2, std::int64_t{most_minutes} * 2 * 60},
      {{most_minutes, most_minutes, 0, 10080}, 3, most},
      {{60, 2, 0, 10080}, 62, most},
      {{60, 2, 0, 10080}, std::numeric_limits<std::uint64_t>::max(), most},
      {{most_minutes, 2, most_minutes, 10080}, 1000, std::int64_t{most_minutes} * 60},
  };
  for (const length& c : cases) {
    EXPECT_EQ(c.policy.ban_seconds(c.n), c.seconds)
        << c.policy.ban_minutes << " min x " << c.policy.factor << "^(" << c.n << "-1), cap "
        << c.policy.max_ban_minutes;
  }
}

class RepeatHistoryTest : public ::testing::Test {
 protected:
  std::unique_ptr<ban_store> open_store(const repeat_policy& policy) {
    auto store = std::make_unique<ban_store>(path, policy);
    store->load();
    return store;
  }

  temp_dir dir;
  const std::string path = dir.file("sentrel.db");
  // An hour, doubled each time, capped at a day; a series goes on within an
  // hour after its last ban ends.
  const repeat_policy policy{60, 2, 24 * 60, 60};
  const std::time_t start = std::time(nullptr);
};

TEST_F(RepeatHistoryTest, SeriesStepsUpAcrossRestartsUntilItsWindowRunsOut) {
  const std::string address = "192.0.2.7";
  std::time_t now = start;
  std::vector<std::int64_t> lengths;
  for (int ban = 0; ban < 7; ++ban) {
    auto store = open_store(policy);  // a restart before every ban
    const std::int64_t seconds = store->ban_seconds_for(address, now);
    lengths.push_back(seconds);
    ASSERT_TRUE(store->record(address, now, now + seconds));
    EXPECT_EQ(store->ban_seconds_for("192.0.2.8", now), 3600) << "another address";
    now += seconds + 3600;  // the next ban comes the last moment the window allows
  }
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{3600, 7200, 14400, 28800, 57600, 86400, 86400}));

  // One second past the window after the last ban's end: a new series.
  auto store = open_store(policy);
  EXPECT_EQ(store->ban_seconds_for(address, now + 1), 3600);
  EXPECT_EQ(store->ban_seconds_for(address, now), 86400);
}

TEST_F(RepeatHistoryTest, HistoryIsKeptOnlyWhileEscalating) {
  auto store = open_store(repeat_policy{60, 1, 0, 60});
  EXPECT_TRUE(store->record("192.0.2.7", start, start + 3600));
  EXPECT_EQ(store->ban_seconds_for("192.0.2.7", start), 3600);
  EXPECT_FALSE(file_exists(path + ".history"));
}

TEST_F(RepeatHistoryTest, CompactionKeepsEverySeriesAndDropsThoseRunOut) {
  {
    auto store = open_store(policy);
    ASSERT_TRUE(store->record("198.51.100.1", start - 100000, start - 90000));  // run out
    for (int ban = 0; ban < 300; ++ban) {  // many lines for few series: compacted meanwhile
      const std::string address = "192.0.2." + std::to_string(ban % 3);
      ASSERT_TRUE(store->record(address, start, start + 60));
    }
  }
  EXPECT_LT(read_lines(path + ".history").size(), 100U);
  auto store = open_store(policy);
  for (int address = 0; address < 3; ++address) {
    // 100 bans each: the 101st is held at the cap.
    EXPECT_EQ(store->ban_seconds_for("192.0.2." + std::to_string(address), start), 86400);
  }
  EXPECT_EQ(store->ban_seconds_for("198.51.100.1", start), 3600);
  EXPECT_EQ(read_lines(path + ".history").size(), 3U);  // compacted when loaded
}

TEST_F(RepeatHistoryTest, TornLastHistoryLineIsDroppedAndOthersRefuseToStart) {
  write_file(path + ".history", "192.0.2.7 3 " + std::to_string(start) + "\n192.0.2.8 2");
  {
    ::testing::internal::CaptureStderr();
    auto store = open_store(policy);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("dropped the torn last line"),
              std::string::npos);
    EXPECT_EQ(store->ban_seconds_for("192.0.2.7", start), 8 * 3600);  // the 4th ban
    EXPECT_EQ(store->ban_seconds_for("192.0.2.8", start), 3600);
  }
  EXPECT_EQ(read_file(path + ".history"), "192.0.2.7 3 " + std::to_string(start) + "\n");

  write_file(path + ".history", "192.0.2.7 three 100\n192.0.2.8 2 100\n");
  try {
    open_store(policy);
    ADD_FAILURE() << "a malformed history line was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("line 1 of " + path + ".history"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace vekdor::testing
