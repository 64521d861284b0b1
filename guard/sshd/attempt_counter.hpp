// Turns read log lines into failures to count, so that one attempt counts
// once even where sshd writes several lines for it, and so that a line whose
// own text cannot tell which address sshd wrote is settled by what its
// process wrote before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "log_line.hpp"
#include "process_table.hpp"

namespace vekdor::sshd_watch {

// What a line came to once its address was settled.
struct counted_line {
  outcome kind = outcome::notice;
  std::string address;
  std::uint32_t failures = 0;
};

// Keeps, per connection, how many failures it has counted, and per sshd
// process (host and process id, where the framing names them) the address
// and port it serves.
//
// A connection is its process where the framing names one, else its
// address and source port. Each of sshd's writers (its own "Failed ..."
// lines, its PAM errors, a PAM module's lines) logs one line per attempt,
// so a connection has made as many attempts as the writer that logged most;
// the lines that go with an attempt ("Invalid user", "Connection closed by
// authenticating user", "Too many authentication failures", ...) stand for
// one attempt of a connection that has counted nothing yet. Without a
// process id, lines with no port (PAM's, "User ... not allowed") count at
// once and are claimed by the next line of that address that names a
// connection.
//
// Which address: a line sure of its own is taken (and a process that now
// names another address is a new connection: its id was reused); a line with
// several candidates takes the one its process named before, and counts
// nothing when its process named none of them; a line with no address
// takes its process's.
//
// Memory is bounded: past `most_entries` connections or processes a table is
// emptied, which at worst counts an attempt twice or leaves a line unsettled.
// Not thread-safe.
class attempt_counter {
 public:
  // `most_per_line` caps what one line (a folded repeat) may add: no more
  // than the failure limit can matter.
  explicit attempt_counter(std::uint32_t most_per_line, std::size_t most_entries = 65536);

  // What `line` comes to: its settled address (empty when none) and how many
  // failures it adds; 0 for a success, which also forgets the connection
  // and the address's unclaimed lines. Constant time, whatever line.times is.
  counted_line count(const sshd_line& line);

  // Starts fetching what count() will read of `process` (a line's
  // sshd_line::process, 0 for none) into the cache; changes nothing.
  void prefetch(std::uint64_t process) const {
    if (process != 0) {
      processes.prefetch(process);
    }
  }

  // count() for a line whose address is settled already.
  std::uint32_t failures(const auth_event& event);

 private:
  struct connection {
    std::uint32_t writers[3] = {0, 0, 0};  // attempts per evidence, capped
    bool followed = false;                 // a follow-up line was seen
    std::uint32_t counted = 0;             // failures counted so far
  };
  struct process {
    std::string address;
    std::uint32_t port = 0;
    connection attempts;
  };

  std::uint32_t add(connection& seen, outcome kind, evidence source, std::uint32_t times) const;
  std::uint32_t count_without_process(const located& where, outcome kind, evidence source,
                                      std::uint32_t times);
  std::optional<located> settle(const sshd_line& line) const;

  std::uint32_t most_per_line;
  std::size_t most_entries;
  process_table<process> processes;
  std::unordered_map<std::string, connection> connections;  // "ADDR PORT", "ADDR -"
};

}  // namespace vekdor::sshd_watch
