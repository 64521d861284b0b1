#include "repeat_policy.hpp"

#include <algorithm>
#include <limits>

namespace vekdor {

namespace {

constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max();

// a * b, held at `most`.
std::uint64_t held_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) || product > most ? most : product;
}

}  // namespace

std::int64_t repeat_policy::ban_seconds(std::uint64_t n) const {
  std::uint64_t minutes = ban_minutes;
  if (escalates()) {
    // Squaring would be faster, but the loop stops as soon as the product is
    // held, which takes at most 63 steps.
    for (std::uint64_t step = 1; step < n && minutes < most && minutes != 0; ++step) {
      minutes = held_product(minutes, factor);
    }
    // A cap below ban_minutes leaves the first ban as it is.
    const std::uint64_t cap = std::max<std::uint64_t>(max_ban_minutes, ban_minutes);
    if (max_ban_minutes != 0 && minutes > cap) {
      minutes = cap;
    }
  }
  return static_cast<std::int64_t>(held_product(minutes, 60));
}

}  // namespace vekdor
