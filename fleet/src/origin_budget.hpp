// What each other host may cost this one: bans a minute and bans held, per
// origin, so that one host (or its stolen credentials) cannot ban the world
// on every host of the fleet.
//
// Not locked itself; the fleet guards it with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vekdor/fleet.hpp"

namespace vekdor::fleet_detail {

class origin_budget {
 public:
  using clock = std::chrono::steady_clock;

  // Why admit() turned an entry away, or that it did not.
  enum class verdict { admitted, over_rate, over_held };

  // At most `per_minute` new bans a minute from one origin (a bucket of that
  // many, refilled evenly over the minute) and `held` of its bans in force at
  // once; 0 lifts that limit.
  origin_budget(std::uint32_t per_minute, std::uint32_t held);

  // Whether an entry of `origin` may make a new ban at `now`; an admitted
  // one takes its share of the minute's bans. Counts the entry as applied or
  // refused either way. The ban counts as held only once charge() is called.
  verdict admit(const std::string& origin, clock::time_point now);

  // An entry of `origin` refused as malformed.
  void count_malformed(const std::string& origin);

  // A ban in force that `origin` pays for, or no longer does.
  void charge(const std::string& origin);
  void release(const std::string& origin);

  // Each origin seen so far, in name order.
  std::vector<fleet_origin_figures> figures() const;

 private:
  struct account {
    double tokens = 0;  // bans it may still make now
    clock::time_point filled{};
    std::uint64_t applied = 0;
    std::uint64_t refused = 0;
    std::uint64_t malformed = 0;
    std::size_t held = 0;
  };
  // The account of `origin`, refilled to `now`.
  account& of(const std::string& origin, clock::time_point now);
  // The account of `origin` as it stands (a new one full).
  account& existing(const std::string& origin);

  const std::uint32_t per_minute_;
  const std::uint32_t held_;
  std::map<std::string, account> accounts_;
};

}  // namespace vekdor::fleet_detail
