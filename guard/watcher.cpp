#include "watcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace vekdor::sshd_watch {

void say(const char* action, const std::string& address) {
  std::string text = std::string(action) + ' ' + address + '\n';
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
    : registry(registry),
      keep_failures_on_login(options.keep_failures_on_login),
      reader(make_log_reader("sshd", options.detect, std::max<std::uint32_t>(options.limit, 2))) {}

void watcher::overlong_line() {
  stats.lines.fetch_add(1, std::memory_order_relaxed);
  stats.refused_overlong.fetch_add(1, std::memory_order_relaxed);
}

void watcher::line(std::string_view text) {
  stats.lines.fetch_add(1, std::memory_order_relaxed);
  if (has_control_byte(text)) {
    stats.refused_control.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const line_verdict verdict = reader->read(text);
  if (verdict.what == line_verdict::kind::login) {
    stats.logins.fetch_add(1, std::memory_order_relaxed);
    if (!keep_failures_on_login && registry.unfail(verdict.address)) {
      say("unfail", verdict.address);
    }
    return;
  }
  if (verdict.what == line_verdict::kind::failure) {
    fail(verdict.address, verdict.failures);
  }
}

void watcher::fail(const std::string& address, std::uint32_t times) {
  for (std::uint32_t i = 0; i < times; ++i) {
    const bool was_banned = registry.is_banned(address);
    if (!registry.fail(address)) {
      stats.whitelisted.fetch_add(1, std::memory_order_relaxed);
      say("whitelisted", address);
      return;
    }
    stats.failures.fetch_add(1, std::memory_order_relaxed);
    stats.recent.failure(address, std::time(nullptr));
    say("fail", address);
    if (!was_banned && registry.is_banned(address)) {
      say("ban", address);
    }
  }
}

}  // namespace vekdor::sshd_watch
