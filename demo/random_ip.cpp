#include "random_ip.hpp"

#include <array>
#include <cstdlib>

namespace vekdor {

std::string generateRandomIP() {
  std::array<int, 4> parts{};
  for (int& part : parts) {
    // rand by design: a seed gives a repeatable sequence; documented as not thread-safe.
    part = std::rand() % 256;  // NOLINT(concurrency-mt-unsafe)
  }
  return std::to_string(parts[3]) + "." + std::to_string(parts[2]) + "." +
         std::to_string(parts[1]) + "." + std::to_string(parts[0]);
}

}  // namespace vekdor
