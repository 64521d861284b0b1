// The ban duration and failure window of tests and benchmarks that need
// nothing to expire while they run.
#pragma once

#include <cstdint>

namespace vekdor::testing {

// A century, in minutes: longer than any test runs, and long enough that a
// ban stamped near the epoch (as store files in the tests are) is still in
// force today, so the sweeper lifts nothing and every ban and counter stays
// where the test put it.
inline constexpr std::uint32_t never_expires_minutes = 60U * 24U * 365U * 100U;

}  // namespace vekdor::testing
