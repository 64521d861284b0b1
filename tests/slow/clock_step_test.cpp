// The sweeper's minute against a wall clock that steps back. This program
// puts its own time() in place of the C library's, for itself and the
// registry linked into it, so that the wall clock can jump while the steady
// clock runs on.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <string>

#include "registry_fixture.hpp"
#include "wait_until.hpp"

namespace {

std::atomic<std::time_t> wall_clock_offset{0};

}  // namespace

// The wall clock as the registry reads it: the real one, moved by the offset.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): its name there is reserved
extern "C" std::time_t time(std::time_t* out) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const std::time_t shown = now.tv_sec + wall_clock_offset.load();
  if (out != nullptr) {
    *out = shown;
  }
  return shown;
}

namespace vekdor::testing {
namespace {

class ClockStepTest : public registry_fixture {};

TEST_F(ClockStepTest, SweeperKeepsItsMinuteWhenTheWallClockStepsBack) {
  // A ban that expired an hour ago, by the wall clock after the step.
  const std::time_t stepped = std::time(nullptr) - 3600;
  write_file(store, "192.0.2.1-" + std::to_string(stepped - 7200) + "\n");
  auto registry = make_registry(1);
  ASSERT_TRUE(registry->is_banned("192.0.2.1"));
  wall_clock_offset = -3600;  // the wall clock steps back by an hour
  // The first pass comes a minute after construction on the steady clock; a
  // sweeper that measured its sleep on the wall clock would wait an hour more.
  EXPECT_TRUE(within(100, [&] { return !registry->is_banned("192.0.2.1"); }));
}

}  // namespace
}  // namespace vekdor::testing
