// Distinct IPv4 addresses by number, for tests and benchmarks that ban or
// count thousands of them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vekdor::testing {

// How many distinct addresses numbered_address gives: 10.0.0.0/8.
inline constexpr std::size_t numbered_address_count = std::size_t{1} << 24U;

// The `index`-th address of 10.0.0.0/8, so of varied length: 0 is "10.0.0.0",
// 256 is "10.0.1.0", 100'000 is "10.1.134.160". REQUIRES: index <
// numbered_address_count.
inline std::string numbered_address(std::size_t index) {
  return "10." + std::to_string(index >> 16U & 0xFFU) + "." + std::to_string(index >> 8U & 0xFFU) +
         "." + std::to_string(index & 0xFFU);
}

// numbered_address(0) to numbered_address(count - 1), in order.
inline std::vector<std::string> numbered_addresses(std::size_t count) {
  std::vector<std::string> addresses;
  addresses.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    addresses.push_back(numbered_address(index));
  }
  return addresses;
}

}  // namespace vekdor::testing
