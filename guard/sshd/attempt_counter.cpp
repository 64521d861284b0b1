#include "attempt_counter.hpp"

#include <algorithm>

namespace vekdor::sshd_watch {

attempt_counter::attempt_counter(std::uint32_t most_per_line, std::size_t most_entries)
    : most_per_line(std::max<std::uint32_t>(most_per_line, 1)), most_entries(most_entries) {}

std::uint32_t attempt_counter::failures(const auth_event& event) {
  const std::uint32_t times = std::min(event.times, most_per_line);
  if (event.kind == outcome::success) {
    unclaimed.erase(event.address);
    connections.erase(event.address + ' ' + std::to_string(event.port));
    return 0;
  }
  if (event.port == 0) {
    const std::uint32_t added = event.kind == outcome::attempt ? times : 1;
    if (unclaimed.size() >= most_entries) {
      unclaimed.clear();
    }
    std::uint32_t& pending = unclaimed[event.address];
    pending = std::min(pending + added, most_per_line);
    return added;
  }
  if (connections.size() >= most_entries) {
    connections.clear();
  }
  connection& seen = connections[event.address + ' ' + std::to_string(event.port)];
  const auto pending = unclaimed.find(event.address);
  if (event.kind == outcome::follow_up) {
    if (seen.counted > 0) {
      return 0;
    }
    seen.counted = 1;
    if (pending != unclaimed.end()) {
      // The port-less lines already counted were this connection's.
      unclaimed.erase(pending);
      return 0;
    }
    return 1;
  }
  seen.attempts = std::min(seen.attempts + times, most_per_line * 2);
  if (seen.attempts <= seen.counted) {
    return 0;
  }
  std::uint32_t added = seen.attempts - seen.counted;
  seen.counted = seen.attempts;
  if (pending != unclaimed.end()) {
    const std::uint32_t claimed = std::min(added, pending->second);
    added -= claimed;
    pending->second -= claimed;
    if (pending->second == 0) {
      unclaimed.erase(pending);
    }
  }
  return added;
}

}  // namespace vekdor::sshd_watch
