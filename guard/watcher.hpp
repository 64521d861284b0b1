// The daemon's core: each log line in, counted failures and bans out.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "activity.hpp"
#include "options.hpp"
#include "service.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::sshd_watch {

// What the daemon has done since it started; read by the metrics writer and
// the control socket while the reader updates it.
struct watch_counters {
  std::atomic<std::uint64_t> lines{0};
  std::atomic<std::uint64_t> failures{0};     // failures counted
  std::atomic<std::uint64_t> whitelisted{0};  // failures of whitelisted addresses
  std::atomic<std::uint64_t> logins{0};       // accepted logins seen
  std::atomic<std::uint64_t> bans{0};         // counted by count_ban_change
  std::atomic<std::uint64_t> lifts{0};
  std::atomic<std::uint64_t> refused_overlong{0};  // lines longer than longest_line
  std::atomic<std::uint64_t> refused_control{0};   // lines holding control bytes
  std::time_t started = std::time(nullptr);
  activity recent;  // the last minutes, for sentrelctl top
};

// Longest log line read; sshd's own messages are at most 1 KiB.
constexpr std::size_t longest_line = 8192;

// Reads lines, counts failures through `registry` and prints one line per
// action on standard output (write errors are ignored: a reader that went
// away never stops the guard). Lines are handled by one thread at a time;
// counters() may be read from any thread.
class watcher {
 public:
  watcher(vekdor::sentrel& registry, const watch_options& options);

  void line(std::string_view text);
  void overlong_line();
  watch_counters& counters() { return stats; }

 private:
  void fail(const std::string& address, std::uint32_t times);

  vekdor::sentrel& registry;
  bool keep_failures_on_login;
  std::unique_ptr<log_reader> reader;  // sshd's
  watch_counters stats;
};

// Counts `change` into `counters` (bans and lifts); meant for the
// registry's ban observer.
void count_ban_change(watch_counters& counters, const vekdor::ban_change& change);

// Writes "ACTION ADDR\n" to standard output in one write, ignoring errors.
void say(const char* action, const std::string& address);

}  // namespace vekdor::sshd_watch
