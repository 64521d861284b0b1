/*
 * Turns digits into a number, checking the bound before each step so nothing wraps.
 */
#include "whole_number.hpp"

namespace vekdor::sshd_watch {

std::optional<std::uint32_t> whole_number(std::string_view text, std::uint32_t most) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint32_t>(c - '0');
    // With most 255 and value 25, digit 5 passes (limit 25), 6 fails (limit 24); testing digit
    // first keeps the subtraction from wrapping.
    if (digit > most || value > (most - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace vekdor::sshd_watch
