// The expiry sweeper: a background task that lifts expired bans and drops
// expired failure counters about once a minute.
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "vekdor/sentrel.hpp"

namespace vekdor {

namespace {

constexpr std::uint32_t sweep_period_seconds = 60;

// Waits until `seconds` have passed or `flag` is false, checking once a
// second; always sleeps at least one second.
void sleep_if(const std::uint32_t& seconds, const std::atomic<bool>& flag) {
  const std::time_t start = std::time(nullptr);
  do {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } while (std::difftime(std::time(nullptr), start) < static_cast<double>(seconds) && flag);
}

bool has_aged(std::time_t since, double seconds) {
  return std::difftime(std::time(nullptr), since) >= seconds;
}

}  // namespace

void sentrel::sweep() {
  while (running) {
    sleep_if(sweep_period_seconds, running);
    lift_expired_bans();
    drop_expired_failures();
  }
}

void sentrel::lift_expired_bans() {
  std::size_t position = 0;
  for (;;) {
    {
      detail::mutex_lock lock(ban_lock);
      while (position < banned.size() && !has_aged(banned[position].expires_at, 0)) {
        ++position;
      }
      if (position >= banned.size()) {
        return;
      }
    }
    // The entry that moves into `position` is examined next.
    unban(position);
  }
}

void sentrel::drop_expired_failures() {
  const double limit = static_cast<double>(fail_window);
  detail::mutex_lock lock(fail_lock);
  for (auto counter = failed.begin(); counter != failed.end();) {
    if (has_aged(counter->second.first_fail, limit)) {
      counter = failed.erase(counter);
    } else {
      ++counter;
    }
  }
}

}  // namespace vekdor
