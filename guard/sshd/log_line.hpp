// Reading one line of OpenSSH's authentication log.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "log_framing.hpp"
#include "service.hpp"

namespace vekdor::sshd_watch {

// What one line tells of one connection.
enum class outcome {
  attempt,    // one authentication attempt failed ("Failed password ...")
  follow_up,  // a line that goes with an attempt, or stands for one when
              // the attempt itself was not logged ("Invalid user ...")
  success,    // a login succeeded ("Accepted ...")
  notice,     // counts nothing, but names the connection's address
              // ("Postponed ...", "Failed publickey" of a known user)
};

// Which of the writers inside sshd's process logged an attempt. Each writes
// one line per attempt of its own, so one attempt can show in several: the
// connection has made as many attempts as the writer that logged most.
enum class evidence : std::uint8_t {
  auth_log,    // sshd's "Failed METHOD ..." and its follow-ups
  pam_error,   // sshd's "error: PAM: ... for USER from HOST"
  pam_module,  // a PAM module's "pam_unix(sshd:auth): authentication failure; ..."
};

// An address's canonical text held in place: a line's candidates are made,
// moved and dropped on every line, and as std::string each of those steps
// was a call of its own. At most 45 bytes, the longest canonical_ip text.
class address_text {
 public:
  address_text() = default;
  // REQUIRES: text.size() <= 45 (host_address's texts are).
  address_text(std::string_view text)  // NOLINT(google-explicit-constructor): a text
      : length(static_cast<std::uint8_t>(std::min(text.size(), sizeof bytes))) {
    std::memcpy(bytes, text.data(), length);
  }
  address_text(const std::string& text)  // NOLINT(google-explicit-constructor): a text
      : address_text(std::string_view(text)) {}

  std::string_view view() const { return {bytes, length}; }
  std::string text() const { return std::string(view()); }
  bool empty() const { return length == 0; }

  friend bool operator==(const address_text& a, const address_text& b) {
    return a.view() == b.view();
  }
  friend bool operator!=(const address_text& a, const address_text& b) { return !(a == b); }

 private:
  char bytes[45] = {};
  std::uint8_t length = 0;
};

// An address sshd may have written, with the port after it (0: none).
struct located {
  address_text address;  // canonical_ip form
  std::uint32_t port = 0;
};

// What one log line says, before what is known of its process decides
// between candidates.
struct sshd_line {
  outcome kind = outcome::attempt;
  evidence source = evidence::auth_log;
  // The places the message holds an address at one of sshd's own
  // positions. More than one: the others are the peer's text.
  std::array<located, 4> candidates;
  std::uint8_t candidate_count = 0;
  bool too_many_candidates = false;
  // The line's own text proves candidates[0] is the address sshd wrote.
  bool sure = false;
  // The message names no address ("Disconnecting: Too many authentication
  // failures"): it is the address of its process, if one was seen.
  bool needs_process = false;
  // More than 1 only when syslog folded identical lines into
  // "message repeated N times: [ ... ]".
  std::uint32_t times = 1;
  // The host and process that wrote the line, hashed; 0 where the framing
  // names no process id.
  std::uint64_t process = 0;
};

// The parsed form of a line whose address its own text settles.
struct auth_event {
  outcome kind = outcome::attempt;
  // The peer's address as sshd wrote it, in canonical_ip form (a scope such
  // as "%eth0" dropped; an IPv4-mapped address as IPv4).
  std::string address;
  // The peer's source port, which names the connection; 0 when the message
  // carries none (PAM's lines, "User ... not allowed because ...").
  std::uint32_t port = 0;
  std::uint32_t times = 1;
  evidence source = evidence::auth_log;
  std::uint64_t process = 0;
};

// sshd hands syslog at most this much of a message ("%.500s"); a message of
// this length may have lost its end, and with it, behind a long user name,
// the address sshd wrote.
constexpr std::size_t syslog_cut = 500;
// sshd's own message buffer: a message this long may have lost its end, but
// never the address (user names are cut at 100 bytes, escaped at most 400).
constexpr std::size_t buffer_cut = 1023;

// Returns what `line` reports, or nothing when it is no sshd message counted
// under `settings`. The framing is any that frame_sshd_line accepts; one
// carriage return may end the line (sshd -e writes it); any other control
// byte refuses the line whole, since sshd escapes them.
//
// Candidates are only ever read at places anchored on sshd's own text around
// them: the end of the message where nothing of the peer's follows, the
// start where the peer's text comes only after it, and where the peer's text
// stands on both sides (certificate key IDs, host-based client names, GSSAPI
// names, a second user name, a message that may have been cut short) every
// place of sshd's form. `sure` is set when the line alone settles which.
// Linear in the line's length. Thread-safe.
std::optional<sshd_line> read_log_line(std::string_view line, const detection& settings = {});

// read_log_line in steps, for the guard's reader, which looks up the line's
// process while its message is read and is handed only lines the watcher
// has checked: the framing of `line` (REQUIRES: !has_control_byte(line);
// nothing where read_log_line would refuse the line for its framing), the
// key that sshd_line::process holds for a framing, and read_log_line's
// answer for a framing. Thread-safe.
std::optional<framed_message> frame_checked_line(std::string_view line);
std::uint64_t process_of(const framed_message& framed);
std::optional<sshd_line> read_framed_line(const framed_message& framed,
                                          const detection& settings = {});

// read_log_line's answer for a line that settles its own address (sure, or
// an accepted login's single candidate); nothing for the rest, notices
// included. Thread-safe.
std::optional<auth_event> parse_log_line(std::string_view line, const detection& settings = {});

// Whether `line` holds a control byte other than one final carriage return,
// which refuses it.
bool has_control_byte(std::string_view line);

}  // namespace vekdor::sshd_watch
