// The ban duration of the reliability tests' registries.
#pragma once

#include <cstdint>

namespace vekdor::testing {

// A year, in minutes: no test outlives it, so the sweeper lifts nothing
// while a test runs and every ban stays where the test put it.
inline constexpr std::uint32_t a_year_of_minutes = 60 * 24 * 365;

}  // namespace vekdor::testing
