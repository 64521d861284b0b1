// What a registry tells a host program: its bans (ban_entry, and the legacy
// record _ban), each change as the ban observer hears of it, what an import
// did, and a failure counter (the legacy record _fail).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace vekdor {

// One active ban as a host program sees it (seconds since the Unix epoch).
struct ban_entry {
  std::string address;  // as the caller wrote it
  std::time_t banned_at;
  std::time_t expires_at;  // the ban is lifted at the first sweep at or after this
  // The blocklist the ban came from (import_list), or "" for any other ban.
  // A list's ban never expires (expires_at is the largest time_t): it holds
  // until the list's next import no longer names it, or a lift.
  std::string source{};
};

// What a ban observer learns of one change.
struct ban_change {
  enum class kind { banned, lifted } what;
  ban_entry entry;
  bool imported;  // true when the ban came through ban_until
};

// The one ban observer of a registry (sentrel::set_ban_observer): called
// after each ban is in force and after each lift, in the order of the
// changes, on a thread that made a change (the sweeper's among them), with
// no registry lock held. It may call the registry; it must not block long.
// An exception it throws is caught and told through options::diagnostics; the change
// stands.
using ban_observer = std::function<void(const ban_change&)>;

// One active ban: the address as the caller wrote it, when it was first
// made and when it ends (seconds since the Unix epoch).
struct _ban {
  std::string ip;
  std::time_t banned_at{};
  std::time_t expires_at{};
  std::string source{};  // the blocklist's name (ban_entry::source), or ""
};

// What import_list did with a blocklist.
struct import_report {
  // One line of the list that was not applied, by its number (the first
  // line is 1), its entry (cut to 64 bytes, bytes outside printable ASCII
  // as '?') and why.
  struct line_note {
    std::size_t line = 0;
    std::string entry;
    std::string why;
  };
  std::size_t entries = 0;  // distinct entries named, past duplicates and entries inside wider ones
  std::size_t added = 0;    // bans made, or taken over from a ban of the host's own or the fleet
  std::size_t lifted = 0;   // bans of this list lifted, or passed to a list waiting for
                            // them: the list no longer names them
  std::size_t kept = 0;     // bans of this list it names again, left as they were
  std::vector<line_note> malformed;  // lines that name no address or prefix: skipped
  std::vector<line_note> skipped;    // entries not applied: whitelisted, or in conflict with a ban
  bool firewall_ok = true;           // the firewall took the whole transaction
  bool store_ok = true;              // the store was rewritten with it
};

// One failure counter: when the current window opened and how many failures
// it has seen. A new counter has count 0 and no time yet.
struct _fail {
  std::time_t first_fail{};
  std::uint32_t count = 0;
};

}  // namespace vekdor
