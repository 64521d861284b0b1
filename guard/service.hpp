// What the guard asks of each service whose log it reads: one reader that
// turns that service's log lines into failures and logins of addresses. The
// reading, counting, control, metrics and fleet parts serve every service
// through it unchanged; a service's messages, framings and attempt rules
// live in its own folder (guard/sshd/ for OpenSSH).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vekdor::sshd_watch {

// How much counts as an attack. normal: authentication failures and what
// goes with them. aggressive: scanner signatures as well (no identification
// string, protocol and key-exchange errors, negotiation failures,
// pre-authentication timeouts, resets and disconnects).
enum class detection_mode { normal, aggressive };

struct detection {
  detection_mode mode = detection_mode::normal;
  // sshd: "Failed publickey" for an existing user. Agents offer several keys
  // before the right one, so it counts only when this is set.
  bool count_publickey = false;
};

// What one line of a service's log comes to.
struct line_verdict {
  enum class kind { nothing, failure, login };
  kind what = kind::nothing;
  std::string address;         // canonical_ip form; set for failure and login
  std::uint32_t failures = 0;  // failure: how many to count (0: already counted)
};

// One service's reader. Lines come in log order from one thread; a reader
// keeps what it must of earlier lines (which process wrote what) to count
// each attempt once and to tell which address a line names. Its memory is
// bounded whatever the log holds.
class log_reader {
 public:
  virtual ~log_reader() = default;
  // What `line` (no line break) comes to. Never throws for any input.
  // REQUIRES: `line` holds no control byte but one final carriage return;
  // the watcher refuses every other line, for every service, before a
  // reader sees it (has_control_byte), so that no reader checks again.
  virtual line_verdict read(std::string_view line) = 0;
};

// A service the guard can read: its name (the `--service` value) and how to
// make its reader. `most_per_line` caps what one line may add (a folded
// "message repeated N times").
struct service {
  std::string_view name;
  std::unique_ptr<log_reader> (*make)(const detection& settings, std::uint32_t most_per_line);
};

// The reader of service `name`, or nullptr when no service has that name.
std::unique_ptr<log_reader> make_log_reader(std::string_view name, const detection& settings,
                                            std::uint32_t most_per_line);

}  // namespace vekdor::sshd_watch
