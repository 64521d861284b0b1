// Between the reading thread and the registry: failures and logins queued
// by the reader and carried out on a thread of their own, in batches, so
// that reading never waits for the firewall and a flood's bans share one
// firewall call and one store write.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vekdor/sentrel.hpp"

namespace vekdor::sshd_watch {

struct watch_counters;

// One thing the reader saw: `times` failures of `address`, or its login.
struct auth_step {
  std::string address;
  std::uint32_t times = 1;
  bool login = false;
};

// Owns the thread that hands the queued steps to the registry. Each round
// takes everything queued and carries it out in order: the failures
// between two logins go to sentrel::fail_all together (one batch for all
// the bans they make), a login to sentrel::unfail unless failures are kept
// on login. Prints one line per failure, ban, whitelisted failure and
// forgotten login (watcher.hpp's say) and counts them in `stats`. An error
// the registry throws is written to standard error and the round goes on.
//
// Thread-safety: add, after_carried_out, close and wait_until_done may be
// called from any thread. `lock` guards queued, checkpoints, busy and closed; it is never held
// across a registry call. Neither copied nor moved.
class failure_batcher {
 public:
  // Starts the thread. At most `most_queued` steps wait at once; a reader
  // that finds the queue full waits for room. Throws std::system_error when
  // the thread cannot be started.
  failure_batcher(vekdor::sentrel& registry, bool forget_on_login, watch_counters& stats,
                  std::size_t most_queued = 65536);
  // Carries out what is queued, then stops the thread.
  ~failure_batcher();

  failure_batcher(const failure_batcher&) = delete;
  failure_batcher& operator=(const failure_batcher&) = delete;

  // Queues `step`; returns at once unless the queue is full. False, with
  // nothing queued, once close() was called.
  bool add(auth_step step);

  // Queues every step of `steps`, in order, and empties it: add() for a
  // whole chunk of input, with one lock and at most one wake-up. Waits for
  // room as add() does; the queue may then hold up to steps.size() more
  // than `most_queued`. False, with nothing queued, once close() was called.
  bool add_all(std::vector<auth_step>& steps);

  // Refuses every later add (a reader waiting for room returns false). What
  // is queued already is still carried out.
  void close();

  // Runs `then` on the batcher's thread once every step queued before this
  // call has been carried out (the registry has recorded what it made of
  // them), in the order of the calls; an error it throws is written to
  // standard error. Does nothing once close() was called: steps read after
  // a stop were never handed over. For a reader that keeps its place (the
  // journal cursor) only past what is done.
  void after_carried_out(std::function<void()> then);

  // Returns once every step queued so far, and every after_carried_out
  // call before it, has been carried out.
  void wait_until_done();

 private:
  void work();
  void carry_out(std::vector<auth_step>& steps);
  // Hands steps[first, end) to fail_all; their addresses are moved out.
  void fail_together(std::vector<auth_step>& steps, std::size_t first, std::size_t end);

  vekdor::sentrel& registry;
  const bool forget_on_login;
  watch_counters& stats;
  const std::size_t most_queued;

  std::mutex lock;
  std::condition_variable changed;  // with lock: a step queued or done, room made, closed
  std::vector<auth_step> queued;    // guarded by lock
  bool busy = false;                // guarded by lock: a round is under way
  bool closed = false;              // guarded by lock
  bool stopping = false;            // guarded by lock: the destructor runs
  // Guarded by lock: what after_carried_out was given, not yet run.
  std::vector<std::function<void()>> checkpoints;
  std::thread worker;  // last: starts after the members it uses
};

}  // namespace vekdor::sshd_watch
