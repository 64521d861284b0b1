// Reading one line of OpenSSH's authentication log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vekdor::sshd_watch {

enum class attempt { failure, success };

// One authentication outcome that sshd logged for a remote address.
struct auth_event {
  attempt kind = attempt::failure;
  // The address sshd wrote as the peer's, as host_address gives it.
  std::string address;
  // How many times the outcome happened: more than 1 only when syslog folded
  // identical lines into "message repeated N times: [ ... ]".
  std::uint32_t times = 1;
};

// Returns the outcome that `line` reports, or nothing when the line is not one
// of the sshd messages below.
//
// The line is one bare sshd message (as `journalctl -o cat` prints it) or the
// same behind a syslog prefix, "Dec 22 13:32:39 host sshd[1234]: " or
// "2026-12-22T13:32:39.123456+00:00 host sshd-session[1234]: "; with a prefix
// the program must be sshd or sshd-session. One carriage return may end the
// line (sshd -e writes it); any other control byte refuses the line whole:
// sshd escapes them, so it did not write such a line.
//
// Failures (USER is "NAME" or "invalid user NAME"; " [preauth]" may follow):
//   Failed METHOD for USER from ADDR port N ssh2[: KEY]
//     (METHOD none only for invalid users: every client probes with it)
//   Invalid user NAME from ADDR port N
//   Connection closed by authenticating user NAME ADDR port N
//   Disconnecting authenticating|invalid user NAME ADDR port N: Too many authentication failures
//   [error: ]maximum authentication attempts exceeded for USER from ADDR port N ssh2
// Success:
//   Accepted METHOD for USER from ADDR port N ssh2[: KEY]
//
// The user name and a certificate's key ID are the peer's to choose, so ADDR
// is read from the fixed tail that sshd writes after them, anchored at the
// end of the message, and must pass host_address. Where the peer's text can
// stand after ADDR too (certificate and host-based key descriptions), the line
// counts only when exactly one " from ADDR port N ssh2: " holds a valid
// address; otherwise which one sshd wrote cannot be told. Thread-safe.
std::optional<auth_event> parse_log_line(std::string_view line);

}  // namespace vekdor::sshd_watch
