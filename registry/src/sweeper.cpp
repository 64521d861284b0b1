// The expiry sweeper: a background task that lifts expired bans and drops
// expired failure counters about once a minute.
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "failure_table.hpp"
#include "firewall/backend.hpp"
#include "pending_change.hpp"
#include "report.hpp"
#include "sentrel_impl.hpp"

namespace vekdor {

namespace {

constexpr std::uint32_t sweep_period_seconds = 60;

bool has_aged(std::time_t since, double seconds) {
  return std::difftime(std::time(nullptr), since) >= seconds;
}

// Runs one step of a sweeper pass; a step that throws is told to `sink` as
// "sentrel: FAILURE: REASON" and the pass goes on to its next step.
template <typename Step>
void run_step(const detail::line_sink& sink, const char* failure, Step step) {
  try {
    step();
  } catch (...) {
    detail::report_error(sink, failure, std::current_exception());
  }
}

}  // namespace

void sentrel_impl::sweep() {
  while (running) {
    // The steady clock: a step of the wall clock neither shortens nor
    // lengthens the wait; the destructor ends it at once, for a last pass.
    {
      detail::mutex_lock lock(sweeper_lock);
      sweeper_wake.wait_for(sweeper_lock, std::chrono::seconds(sweep_period_seconds),
                            [this] { return !running; });
    }
    // A pass that fails (no memory, say) is told and the next one tries
    // again: the sweeper never stops before the registry does.
    run_step(diagnostics,
             "a sweeper pass could not lift the expired bans (the next pass tries again)",
             [this] { lift_expired_bans(); });
    run_step(diagnostics,
             "a sweeper pass could not renew the kernel set's timeouts (the next pass tries again)",
             [this] { keep_firewall_timeouts(); });
    run_step(diagnostics, "a sweeper pass could not drop the expired failure counters",
             [this] { drop_expired_failures(); });
  }
}

void sentrel_impl::lift_expired_bans() {
  // What the lists wait for inside or around the expired bans, let in by
  // their lifts in the same batch: read before ban_lock, as the whitelist
  // needs.
  std::vector<std::string> gone;
  {
    detail::mutex_lock lock(ban_lock);
    if (!lists_waiting->empty()) {
      for (const _ban& record : banned) {
        if (has_aged(record.expires_at, 0)) {
          gone.push_back(index_name(record.ip));
        }
      }
    }
  }
  const std::vector<waiting_entry> freed = freed_by(gone);

  std::vector<pending_change> lifts;
  std::deque<pending_change> bans;  // of the entries the lifts let in
  detail::mutex_lock lock(ban_lock);
  // Bans whose lift or ban is already under way are left to that change.
  std::vector<std::size_t> expired;
  for (std::size_t at = 0; at < banned.size(); ++at) {
    if (has_aged(banned[at].expires_at, 0)) {
      expired.push_back(at);
    }
  }
  lifts.reserve(expired.size());  // the queue points into it: it must not move
  std::vector<pending_change*> waiting;
  waiting.reserve(expired.size());
  std::unordered_set<std::string_view> lifting;
  try {
    for (const std::size_t at : expired) {
      std::string name = index_name(banned[at].ip);
      const auto state = by_address.find(name);
      if (state == by_address.end() || state->second.change != nullptr) {
        continue;
      }
      lifts.emplace_back(pending_change::kind::lift, std::move(name), banned[at]);
      lifts.back().record_id = banned_ids[at];
      enqueue(lifts.back());
      waiting.push_back(&lifts.back());
    }
    if (!freed.empty()) {
      for (const pending_change& lift : lifts) {
        lifting.insert(lift.name);
      }
      queue_freed(freed, lifting, std::string(), bans, waiting);
    }
  } catch (...) {
    // The changes queued so far are carried out before they go.
    if (!waiting.empty()) {
      wait_for(lock, waiting);
    }
    throw;
  }
  if (!waiting.empty()) {
    wait_for(lock, waiting);
    forget_freed({waiting.begin() + static_cast<std::ptrdiff_t>(lifts.size()), waiting.end()});
  }
}

void sentrel_impl::keep_firewall_timeouts() {
  {
    detail::mutex_lock serial(commit_lock);
    if (!firewall_backend->timeouts_behind()) {
      return;
    }
  }
  // The sweeper takes the committer's role, so that no batch changes the
  // firewall between the list read here and the refresh: a lift committed
  // meanwhile would otherwise be undone. Changes queued meanwhile wait.
  std::vector<firewall::rule> rules;
  {
    detail::mutex_lock lock(ban_lock);
    while (committing) {
      batch_done.wait(ban_lock);
    }
    committing = true;
    try {
      rules = rules_in_force();
    } catch (...) {
      committing = false;
      batch_done.notify_all();
      return;  // out of memory: the next pass tries again
    }
  }
  try {
    detail::mutex_lock serial(commit_lock);
    firewall_backend->refresh_timeouts(rules);  // says why itself when refused
  } catch (...) {
    // Out of memory: the next pass tries again.
  }
  detail::mutex_lock lock(ban_lock);
  committing = false;
  batch_done.notify_all();
}

void sentrel_impl::drop_expired_failures() {
  const double limit = static_cast<double>(fail_window);
  detail::mutex_lock lock(fail_lock);
  for (auto counter = prefix_failed.begin(); counter != prefix_failed.end();) {
    if (has_aged(counter->second.counter.first_fail, limit)) {
      counter = prefix_failed.erase(counter);
    } else {
      ++counter;
    }
  }
  failed->erase_if([limit](const _fail& counter) { return has_aged(counter.first_fail, limit); });
}

}  // namespace vekdor
