#include "watcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

namespace vekdor::sshd_watch {

namespace {

// The most steps a watcher gathers before it hands them over unasked.
constexpr std::size_t most_found = 4096;

// Adds one to a counter that only the reading thread writes: a load and a
// store, where fetch_add would be a locked add, a full barrier on every line.
void count_one(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

void say(const char* action, const std::string& address) {
  write_out(std::string(action) + ' ' + address + '\n');
}

void write_out(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written <= 0) {
      return;  // EPIPE, a full disk: the guard goes on guarding
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void count_ban_change(watch_counters& counters, const vekdor::ban_change& change) {
  auto& counter = change.what == vekdor::ban_change::kind::banned ? counters.bans : counters.lifts;
  counter.fetch_add(1, std::memory_order_relaxed);
  counters.recent.changed(change, std::time(nullptr));
}

watcher::watcher(vekdor::sentrel& registry, const watch_options& options)
    : reader(make_log_reader("sshd", options.detect,
                             std::max<std::uint32_t>(options.registry.fail_limit, 2))),
      batcher(registry, !options.keep_failures_on_login, stats) {}

void watcher::hand_over() { batcher.add_all(found); }

void watcher::finish() {
  hand_over();
  batcher.wait_until_done();
}

void watcher::when_carried_out(std::function<void()> then) {
  hand_over();  // what was found so far comes before it
  batcher.after_carried_out(std::move(then));
}

void watcher::close() { batcher.close(); }

void watcher::overlong_line() {
  count_one(stats.lines);
  count_one(stats.refused_overlong);
}

void watcher::line(std::string_view text) {
  count_one(stats.lines);
  if (has_control_byte(text)) {
    count_one(stats.refused_control);
    return;
  }
  line_verdict verdict = reader->read(text);
  if (verdict.what == line_verdict::kind::login) {
    found.push_back(auth_step{std::move(verdict.address), 1, true});
  } else if (verdict.what == line_verdict::kind::failure && verdict.failures > 0) {
    found.push_back(auth_step{std::move(verdict.address), verdict.failures, false});
  } else {
    return;
  }
  if (found.size() >= most_found) {
    hand_over();  // a long chunk: the batcher starts on its beginning
  }
}

}  // namespace vekdor::sshd_watch
