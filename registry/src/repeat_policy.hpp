// How long a repeat offender's ban lasts.
#pragma once

#include <cstdint>

namespace vekdor {

// The escalation settings of a registry: the n-th ban of an address in one
// series lasts ban_minutes * factor^(n-1) minutes, at most max_ban_minutes
// (0: no cap; a cap below ban_minutes caps at ban_minutes). A series goes on while each ban comes
// within window_minutes of the end of the one before. A factor of 0 or 1 turns escalation off:
// every ban lasts ban_minutes.
struct repeat_policy {
  std::uint32_t ban_minutes = 60;
  std::uint32_t factor = 1;
  std::uint32_t max_ban_minutes = 0;
  std::uint32_t window_minutes = 10080;

  bool escalates() const { return factor > 1; }

  // The length in seconds of the `n`-th ban of a series (n 0 counts as 1).
  // Every product is held at the largest int64 instead of wrapping, so a
  // long series ends at the cap, or at "forever" without one.
  std::int64_t ban_seconds(std::uint64_t n) const;

  // window_minutes in seconds.
  std::int64_t window_seconds() const { return std::int64_t{window_minutes} * 60; }
};

}  // namespace vekdor
