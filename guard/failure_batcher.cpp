/*
 * Moves steps from the threads that read them to one worker, which turns them into registry calls,
 * output lines and counters. Adding appends to a queue under the lock; the worker swaps the whole
 * queue out and works on its private copy with the lock released, so adders are held up only by a
 * full queue. One condition variable serves the worker, adders waiting for room and
 * wait_until_done, hence notify_all throughout. Closing refuses new steps, while the destructor
 * also lets the worker end, once nothing is left.
 */
#include "failure_batcher.hpp"

#include <ctime>
#include <exception>
#include <iostream>
#include <iterator>
#include <utility>

#include "watcher.hpp"

namespace vekdor::sshd_watch {

failure_batcher::failure_batcher(vekdor::sentrel& registry, bool forget_on_login,
                                 watch_counters& stats, std::size_t most_queued)
    : registry(registry),
      forget_on_login(forget_on_login),
      stats(stats),
      most_queued(most_queued),
      worker(&failure_batcher::work, this) {}

failure_batcher::~failure_batcher() {
  {
    // Both flags change under the lock, so the worker cannot test its condition, miss the change
    // and then sleep through the notification. The join lasts until the queued steps and
    // checkpoints have been carried out.
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
    closed = true;
  }
  changed.notify_all();
  worker.join();
}

bool failure_batcher::add(auth_step step) {
  std::unique_lock<std::mutex> hold(lock);
  changed.wait(hold, [this] { return closed || queued.size() < most_queued; });
  if (closed) {
    return false;
  }
  queued.push_back(std::move(step));
  if (queued.size() == 1) {
    changed.notify_all();  // the worker waits only on an empty queue
  }
  return true;
}

bool failure_batcher::add_all(std::vector<auth_step>& steps) {
  if (steps.empty()) {
    return true;
  }
  std::unique_lock<std::mutex> hold(lock);
  // One free place is enough for the whole chunk: with 65535 of 65536 queued, 100 steps go in and
  // leave 65635.
  changed.wait(hold, [this] { return closed || queued.size() < most_queued; });
  if (closed) {
    steps.clear();
    return false;
  }
  const bool was_empty = queued.empty();
  if (was_empty) {
    // Swapping moves no step and hands the caller the queue's emptied buffer to fill next.
    queued.swap(steps);
  } else {
    queued.insert(queued.end(), std::make_move_iterator(steps.begin()),
                  std::make_move_iterator(steps.end()));
    steps.clear();
  }
  if (was_empty) {
    changed.notify_all();  // the worker waits only on an empty queue
  }
  return true;
}

void failure_batcher::close() {
  {
    std::lock_guard<std::mutex> hold(lock);
    closed = true;
  }
  changed.notify_all();
}

void failure_batcher::after_carried_out(std::function<void()> then) {
  std::lock_guard<std::mutex> hold(lock);
  // Here `then` is dropped without being run, so a caller must not count on it to release
  // anything.
  if (closed) {
    return;
  }
  checkpoints.push_back(std::move(then));
  if (checkpoints.size() == 1) {
    changed.notify_all();  // the worker may wait on an empty queue
  }
}

void failure_batcher::wait_until_done() {
  std::unique_lock<std::mutex> hold(lock);
  // `busy` covers the time when the worker has emptied both lists but is still carrying them out.
  // A checkpoint must not call this: its own round keeps `busy` true.
  changed.wait(hold, [this] { return queued.empty() && checkpoints.empty() && !busy; });
}

void failure_batcher::work() {
  std::vector<auth_step> round;
  std::vector<std::function<void()>> then;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock);
      busy = false;
      changed.notify_all();
      changed.wait(hold, [this] { return !queued.empty() || !checkpoints.empty() || stopping; });
      if (queued.empty() && checkpoints.empty()) {
        return;  // stopping, and nothing is left
      }
      // Every step queued before a checkpoint is in this round or was in
      // an earlier one.
      round.clear();
      // Steps and checkpoints are taken under the same lock; taken separately, a checkpoint could
      // run before a step queued ahead of it.
      round.swap(queued);
      then.clear();
      then.swap(checkpoints);
      busy = true;
    }
    changed.notify_all();  // room for a reader that waits
    carry_out(round);
    for (const std::function<void()>& checkpoint : then) {
      try {
        checkpoint();
      } catch (const std::exception& error) {
        std::cerr << "sentrel_sshd_watch: " << error.what() << std::endl;
      }
    }
  }
}

void failure_batcher::carry_out(std::vector<auth_step>& steps) {
  std::size_t first = 0;  // the first failure not yet handed over
  std::uint64_t logins = 0;
  // Runs one past the end so that failures after the last login are handed over too. For fail,
  // fail, login, fail, the ranges are [0, 2) at 2 and [3, 4) at 4.
  for (std::size_t at = 0; at <= steps.size(); ++at) {
    if (at < steps.size() && !steps[at].login) {
      continue;
    }
    fail_together(steps, first, at);
    first = at + 1;
    if (at == steps.size()) {
      break;
    }
    ++logins;
    // The failures before this login have already gone to the registry, so it forgets those and
    // not the later ones.
    if (forget_on_login && registry.unfail(steps[at].address)) {
      say("unfail", steps[at].address);
    }
  }
  stats.logins.fetch_add(logins, std::memory_order_relaxed);
}

void failure_batcher::fail_together(std::vector<auth_step>& steps, std::size_t first,
                                    std::size_t end) {
  if (first >= end) {
    return;
  }
  // Each step's address moves to the list of failures, which names it from
  // then on (a step of several failures is its first).
  std::vector<std::string> failures;
  failures.reserve(end - first);
  for (std::size_t at = first; at < end; ++at) {
    if (steps[at].times > 1) {
      // The copies are made before the move below, which leaves the step's address unspecified.
      failures.insert(failures.end(), steps[at].times - 1, steps[at].address);
    }
    if (steps[at].times > 0) {
      failures.push_back(std::move(steps[at].address));
    }
  }
  std::vector<vekdor::sentrel::fail_outcome> outcomes;
  try {
    outcomes = registry.fail_all(failures);
  } catch (const std::exception& error) {
    std::cerr << "sentrel_sshd_watch: " << failures.size()
              << " failures were not carried out: " << error.what() << std::endl;
    // Nothing of this range is then printed or counted; the steps after it still go on.
    return;
  }
  using outcome = vekdor::sentrel::fail_outcome;
  std::string said;  // one write for the whole round
  const auto tell = [&said](const char* action, const std::string& address) {
    said.append(action).append(1, ' ').append(address).append(1, '\n');
  };
  // These point into `failures`, which must not change until add_failures has returned.
  std::vector<const std::string*> counted;  // for top, under one lock
  counted.reserve(failures.size());
  std::uint64_t whitelisted = 0;
  std::size_t next = 0;
  for (std::size_t at = first; at < end; ++at) {
    for (std::uint32_t i = 0; i < steps[at].times; ++i) {
      const std::string& address = failures[next + i];
      const outcome result = outcomes[next + i];
      if (result == outcome::whitelisted) {
        ++whitelisted;
        tell("whitelisted", address);
        // A whitelisted address gets one line and one count however often the step repeats it.
        break;
      }
      counted.push_back(&address);
      tell("fail", address);
      if (result == outcome::banned) {
        tell("ban", address);
      }
    }
    // Advances by the full `times` even after the break, keeping step and outcome aligned: with 3
    // failures of one address and then 1 of another, the second step reads outcome 3.
    next += steps[at].times;
  }
  // Counted once a round: each locked add is a full barrier.
  stats.failures.fetch_add(counted.size(), std::memory_order_relaxed);
  stats.whitelisted.fetch_add(whitelisted, std::memory_order_relaxed);
  stats.recent.add_failures(counted, std::time(nullptr));
  write_out(said);
}

}  // namespace vekdor::sshd_watch
