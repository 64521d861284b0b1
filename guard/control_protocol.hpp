// What the control socket answers. One request is one line, "VERB[ ARG]";
// the answer starts with "ok" or "error: WHY" on its first line, and "ok"
// may be followed by lines of data.
//
//   status                  counters, bans in force, mode, uptime
//   list                    one line per ban: "ADDR until TIME" (UTC), or
//                           "ADDR list NAME" for a ban of blocklist NAME
//                           (it holds until the list drops it or a lift)
//   top                     the live view's facts, one a line:
//                             "now UNIX_TIME", "uptime_seconds N",
//                             "banned_now N", "failures_last_minute N",
//                             "bans_last_minute N", then with a fleet
//                             "fleet STATE..." and "peer NAME FIGURES..."
//                             lines, the latest bans newest first as
//                             "ban ADDR EXPIRES_UNIX_TIME REASON ORIGIN",
//                             and the most active prefixes of the last ten
//                             minutes as "busy PREFIX FAILURES" (/24s, then
//                             /64s, busiest first)
//   ban ADDR                ban ADDR now: "banned ADDR until TIME" (or
//                           "banned already: ADDR until TIME")
//   unban ADDR              lift ADDR's ban: "lifted the ban of ADDR"
//   whitelist ADDR|PREFIX   never count or ban it from now on: "whitelisted ..."
//   import NAME LENGTH      then LENGTH bytes: blocklist NAME's text, imported
//                           as one batch (control_import.hpp): "imported NAME:
//                           ..." and the lines not applied
//
// Before the answer to a ban, unban or import that waits for the firewall, the
// control server may send lines "wait SECONDS": the client should wait that
// long for the next line.
//
// A malformed request (unknown verb, a missing or extra argument, text that
// is no address) gets an error and changes nothing.
#pragma once

#include <string>

#include "vekdor/sentrel.hpp"
#include "watcher.hpp"

namespace vekdor::sshd_watch {

// Longest request line read; longer is refused.
constexpr std::size_t longest_request = 512;
// How many bans and prefixes of each family `top` answers with.
constexpr std::size_t latest_bans = 8;
constexpr std::size_t top_prefixes = 4;

// Carries out `request` (one line without its '\n') on `registry` and
// returns the answer. `mode` names the detection mode for status. Safe to
// call from another thread than the one reading the log.
std::string answer_request(const std::string& request, vekdor::sentrel& registry,
                           watch_counters& counters, const std::string& mode);

}  // namespace vekdor::sshd_watch
