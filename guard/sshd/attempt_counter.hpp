// Turns parsed log lines into failures to count, so that one attempt counts
// once even where sshd writes several lines for it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "log_line.hpp"

namespace vekdor::sshd_watch {

// Keeps, per connection (address and source port), how many failures it has
// counted. "Failed ..." lines count one each; the lines that go with an
// attempt ("Invalid user", "Connection closed by authenticating user", "Too
// many authentication failures", ...) count one only for a connection that
// has counted nothing yet. Lines with no port (PAM's, "User ... not allowed")
// count at once and are then claimed by the next line of that address that
// names a connection, so the attempt they belong to does not count twice.
//
// Memory is bounded: past `most_entries` connections or addresses a table is
// emptied, which at worst counts an attempt twice. Not thread-safe.
class attempt_counter {
 public:
  // `most_per_line` caps what one line (a folded repeat) may add: no more
  // than the failure limit can matter.
  explicit attempt_counter(std::uint32_t most_per_line, std::size_t most_entries = 65536);

  // How many failures `event` adds; 0 for a success, which also forgets the
  // address's unclaimed lines. Constant time, whatever event.times is.
  std::uint32_t failures(const auth_event& event);

 private:
  struct connection {
    std::uint32_t counted = 0;   // failures this connection has counted
    std::uint32_t attempts = 0;  // its "Failed ..." lines, capped
  };
  std::uint32_t most_per_line;
  std::size_t most_entries;
  std::unordered_map<std::string, connection> connections;   // "ADDR PORT"
  std::unordered_map<std::string, std::uint32_t> unclaimed;  // address: port-less counts
};

}  // namespace vekdor::sshd_watch
