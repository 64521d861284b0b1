// Reading one line of OpenSSH's authentication log.
#pragma once

#include <cstdint>
#include <optional>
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
  // "Failed publickey" for an existing user: agents offer several keys
  // before the right one, so it counts only when this is set.
  bool count_publickey = false;
};

// What one line tells of one connection.
enum class outcome {
  attempt,    // one authentication attempt failed ("Failed password ...")
  follow_up,  // a line that goes with an attempt, or stands for one when
              // the attempt itself was not logged ("Invalid user ...")
  success,    // a login succeeded ("Accepted ...")
};

struct auth_event {
  outcome kind = outcome::attempt;
  // The peer's address as sshd wrote it, in canonical_ip form (a scope such
  // as "%eth0" dropped; an IPv4-mapped address as IPv4).
  std::string address;
  // The peer's source port, which names the connection; 0 when the message
  // carries none (PAM's lines, "User ... not allowed because ...").
  std::uint32_t port = 0;
  // More than 1 only when syslog folded identical lines into
  // "message repeated N times: [ ... ]".
  std::uint32_t times = 1;
};

// A message longer than this may have been cut short by sshd (syslog takes
// at most 500 bytes of it), so its end may be the peer's text.
constexpr std::size_t shortest_cut_message = 499;

// Returns what `line` reports, or nothing when it is no sshd message counted
// under `settings`. The framing is any that sshd_message accepts; one
// carriage return may end the line (sshd -e writes it); any other control
// byte refuses the line whole, since sshd escapes them.
//
// The address counted is only ever one that sshd wrote itself: read at a
// fixed place anchored on sshd's own text around it (the end of the message
// where nothing of the peer's follows, the start where the peer's text comes
// only after it). Where the peer's text stands on both sides (certificate key
// IDs, host-based client names, GSSAPI names after "ssh2: ", a message that
// may have been cut short) the line counts only when exactly one
// " from ADDR port N ssh2" holds a valid address. Linear in the line's
// length. Thread-safe.
std::optional<auth_event> parse_log_line(std::string_view line, const detection& settings = {});

// Whether `line` holds a control byte other than one final carriage return,
// which refuses it.
bool has_control_byte(std::string_view line);

}  // namespace vekdor::sshd_watch
