// The sshd message inside one log line, whatever framing the host wrote
// around it.
#pragma once

#include <optional>
#include <string_view>

namespace vekdor::sshd_watch {

// What the framing around one sshd message tells.
struct framed_message {
  std::string_view message;
  // The host and the process id that wrote it, as the framing names them;
  // empty where it names none (a bare message, a tag without a process id).
  std::string_view host;
  std::string_view pid;
};

// Returns the message that `line` carries when sshd wrote it, or nothing when
// the framing names another program or does not parse. Accepted framings:
//   - none: the bare message (journalctl -o cat, sshd -e);
//   - "[<PRI>]TAG[[PID]]: MSG" with no time;
//   - RFC 3164 and journalctl -o short / short-precise / short-iso /
//     short-iso-precise / short-full / short-monotonic / short-unix:
//     "[<PRI>]TIME [HOST ][FACILITY.LEVEL ]TAG[[PID]]: MSG", TIME also as
//     "2026-12-22 13:32:39" and "Dec 22 2026 13:32:39";
//   - RFC 5424: "<PRI>1 TIME HOST APP PROCID MSGID SD MSG" (SD "-" or
//     bracketed elements, whose quoted values may hold "]"; a leading byte
//     order mark in MSG is dropped).
// TAG (or APP) must be sshd, sshd-session or sshd-auth, optionally behind a
// path; "TAG[]:" and "[TAG]:" are tags without a process id. Vendor and
// kernel tags between the tag and the message, such as "[ID 800047
// auth.info] " or "<auth.info> ", are skipped: no sshd message starts with
// "[" or "<". Runs in time linear in the line. Thread-safe.
std::optional<framed_message> frame_sshd_line(std::string_view line);

// frame_sshd_line's message alone.
std::optional<std::string_view> sshd_message(std::string_view line);

}  // namespace vekdor::sshd_watch
