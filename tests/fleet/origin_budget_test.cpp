// Each origin's budget on its own, on a clock the test moves: the minute's
// bans, the bans held, and the refusal lines' own limit.
#include "origin_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "refusal_log.hpp"

namespace vekdor::fleet_detail {
namespace {

using std::chrono::seconds;
using verdict = origin_budget::verdict;

// How many of `count` entries of `origin` at `at` are admitted (and charged).
int admitted(origin_budget& budget, const std::string& origin, int count,
             origin_budget::clock::time_point at) {
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    if (budget.admit(origin, at) == verdict::admitted) {
      budget.charge(origin);
      ++taken;
    }
  }
  return taken;
}

TEST(OriginBudgetTest, BansAMinuteRefillEvenlyAndEachOriginHasItsOwn) {
  origin_budget budget(60, 0);
  const auto start = origin_budget::clock::now();
  EXPECT_EQ(admitted(budget, "x", 100, start), 60) << "a minute's bans at once, no more";
  EXPECT_EQ(budget.admit("x", start), verdict::over_rate);
  EXPECT_EQ(admitted(budget, "y", 100, start), 60) << "another origin is not held back by x";
  EXPECT_EQ(admitted(budget, "x", 100, start + seconds(10)), 10) << "one a second refilled";
  EXPECT_EQ(admitted(budget, "x", 100, start + seconds(3600)), 60)
      << "refilled to a minute, no more";
  const auto figures = budget.figures();
  ASSERT_EQ(figures.size(), 2U);
  EXPECT_EQ(figures[0].origin, "x");
  EXPECT_EQ(figures[0].applied, 130U);
  EXPECT_EQ(figures[0].refused, 171U);
  EXPECT_EQ(figures[0].held, 130U);
}

TEST(OriginBudgetTest, BansHeldAreFreedByTheirLifts) {
  origin_budget budget(0, 5);
  const auto now = origin_budget::clock::now();
  EXPECT_EQ(admitted(budget, "x", 10, now), 5);
  EXPECT_EQ(budget.admit("x", now), verdict::over_held);
  budget.release("x");
  budget.release("x");
  EXPECT_EQ(admitted(budget, "x", 10, now), 2);
  budget.release("nobody");  // nothing held, nothing changes
  budget.count_malformed("x");
  const auto figures = budget.figures();
  ASSERT_EQ(figures.size(), 1U);
  EXPECT_EQ(figures[0].held, 5U);
  EXPECT_EQ(figures[0].malformed, 1U);
}

TEST(RefusalLogTest, TenLinesAMinuteThenOneThatCountsTheRest) {
  std::string text;  // each line the log hands its sink, with a line feed
  refusal_log log(10, [&text](std::string_view line) { text.append(line).append(1, '\n'); });
  const auto start = refusal_log::clock::now();
  for (int i = 0; i < 10000; ++i) {
    log.refuse("X.10.0.0." + std::to_string(i % 256), "past its budget", start + seconds(i / 1000));
  }
  log.flush(start + seconds(30));  // the minute is not over
  log.flush(start + seconds(61));
  log.refuse(std::string("bad\x01key") + std::string(100, 'k'), "not a key", start + seconds(62));
  std::size_t lines = 0;
  for (char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  EXPECT_EQ(lines, 12U) << text;
  EXPECT_NE(text.find("sentrel fleet: refused entry X.10.0.0.0: past its budget\n"),
            std::string::npos);
  EXPECT_NE(text.find("sentrel fleet: 9990 more entries refused, not shown; the metrics count "
                      "them all\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("refused entry bad?key" + std::string(73, 'k') + "...: not a key\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace vekdor::fleet_detail
