// Cutting connections off the commit path: a thread that runs the cutter for
// the addresses a batch of bans hands it, while the registry goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "firewall/connection_cutter.hpp"

namespace vekdor::firewall {

// Owns one connection_cutter and the one thread that runs it. `cut` queues
// addresses and returns at once; the thread runs connection_cutter::cut over
// everything queued, with no lock held, so addresses that arrive while a run
// is under way all go into the next run. Cutting is best effort after the
// rule is already in force: a failed run is reported once by the cutter and
// not tried again.
//
// Thread-safety: `cut` may be called from any number of threads at once.
// Locks: `lock` guards `queued` and `stopping`; it is held only to queue or
// take addresses, never across a conntrack run, and no other lock is taken
// while it is held. Neither copied nor moved.
class cut_worker {
 public:
  // Starts the thread. `deadline` bounds each conntrack run; `path` is the
  // cutter's (connection_cutter.hpp), and so is `diagnostics`. Throws
  // std::system_error when the thread cannot be started.
  explicit cut_worker(std::chrono::milliseconds deadline, cut_path path = cut_path::automatic,
                      detail::line_sink diagnostics = {});
  cut_worker(const cut_worker&) = delete;
  cut_worker& operator=(const cut_worker&) = delete;

  // Finishes what is queued, then stops the thread: the run under way and
  // one more over every address queued behind it (those cuts belong to bans
  // already in force, so a host program that bans and then exits still
  // cuts). It does not hang on conntrack: each conntrack run is bounded by
  // the deadline (unless it is 0) and a failed run ends its batch, so a
  // conntrack that hangs costs at most two deadlines here. Never throws.
  ~cut_worker();

  // Queues `addresses` (canonical address texts) to be cut; an empty list
  // queues nothing.
  void cut(std::vector<std::string> addresses) VEKDOR_EXCLUDES(lock);

 private:
  // The thread's body: cuts what is queued until stopped and nothing is left.
  void work() VEKDOR_EXCLUDES(lock);

  connection_cutter cutter;  // thread-safe itself; run by the thread only
  detail::mutex lock;
  std::condition_variable_any queued_or_stopping;  // with lock
  std::vector<std::string> queued VEKDOR_GUARDED_BY(lock);
  bool stopping VEKDOR_GUARDED_BY(lock) = false;
  std::thread thread;  // last, so that it starts after the members it uses
};

}  // namespace vekdor::firewall
