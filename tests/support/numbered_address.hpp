// Distinct IPv4 addresses by number, for tests and benchmarks that ban or
// count thousands of them.
#pragma once

#include <cstddef>
#include <cstdio>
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

// The index that numbered_address turned into `address`, or
// numbered_address_count for a text it never gives.
inline std::size_t numbered_index(const std::string& address) {
  unsigned octets[4] = {};
  char end = 0;
  if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &octets[0], &octets[1], &octets[2], &octets[3],
                  &end) != 4 ||
      octets[0] != 10 || octets[1] > 255 || octets[2] > 255 || octets[3] > 255) {
    return numbered_address_count;
  }
  return std::size_t{octets[1]} << 16U | std::size_t{octets[2]} << 8U | octets[3];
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
