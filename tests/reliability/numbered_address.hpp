// Distinct IPv4 addresses by number, for tests that ban thousands of them.
#pragma once

#include <cstddef>
#include <string>

namespace vekdor::testing {

// How many distinct addresses numbered_address gives: 198.18.0.0/15.
inline constexpr std::size_t numbered_addresses = std::size_t{1} << 17U;

// The `index`-th address of 198.18.0.0/15 (a range kept for benchmarks, never
// routed): 0 is "198.18.0.0", 256 is "198.18.1.0". REQUIRES: index <
// numbered_addresses.
inline std::string numbered_address(std::size_t index) {
  return "198." + std::to_string(18 + index / 65536) + "." + std::to_string(index / 256 % 256) +
         "." + std::to_string(index % 256);
}

}  // namespace vekdor::testing
