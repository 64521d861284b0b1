// The sshd message inside one log line, whatever framing the host wrote
// around it.
#pragma once

#include <optional>
#include <string_view>

namespace vekdor::sshd_watch {

// Returns the message that `line` carries when sshd wrote it, or nothing when
// the framing names another program or does not parse. Accepted framings:
//   - none: the bare message (journalctl -o cat, sshd -e);
//   - "TAG[PID]: MSG" and "TAG: MSG" with no time;
//   - RFC 3164 and journalctl -o short / short-precise / short-iso /
//     short-iso-precise / short-full / short-monotonic / short-unix:
//     "[<PRI>]TIME [HOST ]TAG[[PID]]: MSG";
//   - RFC 5424: "<PRI>1 TIME HOST APP PROCID MSGID SD MSG" (SD "-" or
//     bracketed elements; a leading byte order mark in MSG is dropped).
// TAG (or APP) must be sshd, sshd-session or sshd-auth, optionally behind a
// path. Vendor tags in brackets between the tag and the message, such as
// "[ID 800047 auth.info] ", are skipped: no sshd message starts with "[".
// Runs in time linear in the line. Thread-safe.
std::optional<std::string_view> sshd_message(std::string_view line);

}  // namespace vekdor::sshd_watch
