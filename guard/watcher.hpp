// The daemon's core: each log line in, counted failures and bans out.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "activity.hpp"
#include "failure_batcher.hpp"
#include "options.hpp"
#include "service.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::sshd_watch {

// What the daemon has done since it started; read by the metrics writer and
// the control socket while the reader updates it. The reading thread's
// counters and the batcher's lie on cache lines of their own, so that
// neither thread's count of every line waits for the other's.
struct watch_counters {
  // Written by the reading thread only (a load and a store, no locked add).
  alignas(64) std::atomic<std::uint64_t> lines{0};
  std::atomic<std::uint64_t> refused_overlong{0};  // lines longer than longest_line
  std::atomic<std::uint64_t> refused_control{0};   // lines holding control bytes
  // Written by the batcher and the ban observer.
  alignas(64) std::atomic<std::uint64_t> failures{0};  // failures counted
  std::atomic<std::uint64_t> whitelisted{0};           // failures of whitelisted addresses
  std::atomic<std::uint64_t> logins{0};                // accepted logins seen
  std::atomic<std::uint64_t> bans{0};                  // counted by count_ban_change
  std::atomic<std::uint64_t> lifts{0};
  alignas(64) std::time_t started = std::time(nullptr);
  activity recent;  // the last minutes, for sentrelctl top
};

// Longest log line read; sshd's own messages are at most 1 KiB.
constexpr std::size_t longest_line = 8192;

// Reads lines and hands each failure and login it finds to the registry
// through a failure_batcher, which prints one line per action on standard
// output (write errors are ignored: a reader that went away never stops the
// guard). What a chunk of input found is handed over together at
// hand_over(), which a log source calls once it has fed what one read gave
// (and line() itself every few thousand steps). Handing over never waits for
// the firewall, unless the batcher's queue is full.
//
// line(), overlong_line(), hand_over() and finish() are called by one
// reading thread at a time; counters() and close() may be called from any
// thread.
class watcher {
 public:
  watcher(vekdor::sentrel& registry, const watch_options& options);

  void line(std::string_view text);
  void overlong_line();
  // Hands what the lines read since the last hand-over found to the batcher.
  void hand_over();
  watch_counters& counters() { return stats; }

  // Hands over what is left and returns once every failure and login handed
  // over so far is carried out.
  void finish();
  // Hands over what was found so far, then runs `then` (on another thread)
  // once all of it is carried out; never after close(). See
  // failure_batcher::after_carried_out.
  void when_carried_out(std::function<void()> then);
  // Hands nothing more over (for a stop): lines read from now on are only
  // counted as lines, and a reader waiting for room in the queue goes on.
  void close();

  std::unique_ptr<log_reader> reader;  // sshd's
  watch_counters stats;
  failure_batcher batcher;  // after stats, which it counts into

 private:
  std::vector<auth_step> found;  // since the last hand-over; the reading thread's
};

// Counts `change` into `counters` (bans and lifts); meant for the
// registry's ban observer.
void count_ban_change(watch_counters& counters, const vekdor::ban_change& change);

// Writes "ACTION ADDR\n" to standard output in one write, ignoring errors.
void say(const char* action, const std::string& address);

// Writes `text` to standard output, ignoring errors.
void write_out(std::string_view text);

}  // namespace vekdor::sshd_watch
