/*
 * Keeps one account per origin: a token bucket for new bans and a count of bans held. admit()
 * refills the bucket, tests both limits and takes a token, while only charge() and release() move
 * the held count, so the caller must match them to bans that start and end.
 */
#include "origin_budget.hpp"

#include <algorithm>

namespace vekdor::fleet_detail {

origin_budget::origin_budget(std::uint32_t per_minute, std::uint32_t held)
    : per_minute_(per_minute), held_(held) {}

origin_budget::account& origin_budget::existing(const std::string& origin) {
  const auto [found, is_new] = accounts_.try_emplace(origin);
  if (is_new) {
    found->second.tokens = per_minute_;
    // Marks a bucket not yet refilled; of() tests for it, since subtracting min() from a time
    // could overflow.
    found->second.filled = clock::time_point::min();
  }
  return found->second;
}

origin_budget::account& origin_budget::of(const std::string& origin, clock::time_point now) {
  account& a = existing(origin);
  if (per_minute_ != 0 && a.filled != clock::time_point::min()) {
    const double seconds = std::chrono::duration<double>(now - a.filled).count();
    // At 30 a minute, 10 seconds add 5 tokens, and the total stops at 30.
    a.tokens = std::min<double>(per_minute_, a.tokens + std::max(0.0, seconds) * per_minute_ / 60);
  }
  a.filled = now;
  return a;
}

origin_budget::verdict origin_budget::admit(const std::string& origin, clock::time_point now) {
  account& a = of(origin, now);
  verdict v = verdict::admitted;
  if (held_ != 0 && a.held >= held_) {
    v = verdict::over_held;
  } else if (per_minute_ != 0 && a.tokens < 1) {
    v = verdict::over_rate;
  }
  if (v != verdict::admitted) {
    ++a.refused;
    return v;
  }
  if (per_minute_ != 0) {
    a.tokens -= 1;
  }
  ++a.applied;
  return v;
}

void origin_budget::count_malformed(const std::string& origin) { ++existing(origin).malformed; }

void origin_budget::charge(const std::string& origin) { ++existing(origin).held; }

void origin_budget::release(const std::string& origin) {
  const auto found = accounts_.find(origin);
  // An unknown origin or a count of zero is left alone, so the unsigned count cannot wrap.
  if (found != accounts_.end() && found->second.held > 0) {
    --found->second.held;
  }
}

std::vector<fleet_origin_figures> origin_budget::figures() const {
  std::vector<fleet_origin_figures> out;
  out.reserve(accounts_.size());
  for (const auto& [origin, a] : accounts_) {
    out.push_back(fleet_origin_figures{origin, a.applied, a.refused, a.malformed, a.held});
  }
  return out;
}

}  // namespace vekdor::fleet_detail
