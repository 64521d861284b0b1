// A registry's settings (vekdor::sentrel's constructor takes them).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vekdor {

// Receives one diagnostic line of the library, whole and without its line
// feed: "sentrel: ..." from the registry, "sentrel fleet: ..." from the
// fleet (docs/behaviour.md lists them all).
using diagnostics_sink = std::function<void(std::string_view line)>;

// Which firewall enforces the bans.
enum class firewall_kind { ufw, nftables };

// A registry's settings. Every field has a default; a host program sets the
// ones it cares about. Every 32-bit count of minutes is accepted: ban
// lengths are kept in 64-bit seconds, so a long ban never wraps into a
// short one (an escalated one saturates at the end of time_t), and a failure
// window longer than 2^32-1 seconds (about 136 years) is cut to that.
struct options {
  std::uint32_t ban_minutes = 60;   // how long a first ban lasts
  std::uint32_t fail_minutes = 10;  // length of a failure window
  std::uint32_t fail_limit = 5;     // failures in one window that ban (at least two count)
  std::string db_path;              // the store file
  firewall_kind firewall = firewall_kind::ufw;
  // The inet table the nftables backend owns (is_valid_table_name). One
  // registry at a time may own a table in a network namespace: a second one
  // refuses to construct. The packaged guard uses a name of its own.
  std::string nft_table = "sentrel";
  // Repeat offenders: the n-th ban of an address within repeat_window_minutes
  // of its previous one (counted from that ban's end) lasts
  // ban_minutes * repeat_factor^(n-1) minutes, capped at max_ban_minutes.
  // repeat_factor 1 turns this off; max_ban_minutes 0 means no cap. The
  // series are kept in `db_path`.history (docs/store-format.md).
  std::uint32_t repeat_factor = 1;
  std::uint32_t max_ban_minutes = 0;
  std::uint32_t repeat_window_minutes = 10080;  // 7 days
  // After a ban is in force, delete the peer's connection-tracking entries so
  // that its open connections stop too.
  bool cut_connections = true;
  // The most failure counters kept at once; past it the counters whose window
  // opened first are dropped. 0 means no counter is kept (nothing is banned
  // by fail).
  std::uint32_t max_fail_counters = 1000000;
  // Aggregation: besides each address's own counter, failures are counted
  // per prefix of this length (IPv4, IPv6; 32 and 128, the defaults, count
  // addresses only). A prefix's window that counts fail_limit failures from
  // at least prefix_min_addresses distinct addresses bans the whole prefix
  // (a ban of a prefix, as ban takes it); fewer addresses ban only the one
  // that reaches the limit itself, so one noisy host does not ban its /64.
  // prefix_min_addresses 0 or 1 bans the prefix whatever the number.
  std::uint32_t ipv4_prefix_length = 32;
  std::uint32_t ipv6_prefix_length = 128;
  std::uint32_t prefix_min_addresses = 2;
  // How long one firewall command (a ufw, nft or conntrack run) may take;
  // past it the command's process group is killed and the command counts as
  // failed. 0 means no deadline. In-process nftables calls start no command.
  std::uint32_t command_deadline_seconds = 30;
  // Where the registry's diagnostics go: every line it prints, one call a
  // line (the fleet's too, unless fleet_options::diagnostics names another).
  // Empty, the default: each line and a line feed are written to standard
  // error in one write. The sink is called from whichever thread meets the
  // condition: a caller's, the sweeper's, the connection cutter's, the
  // fleet's two; at construction from the constructing thread. So it must
  // be safe to call from several threads at once, and it may be called with
  // a registry lock held: it must not block long nor call the registry. What
  // it throws is dropped. Lines are rare (errors and a few notes at start),
  // never one per ban.
  diagnostics_sink diagnostics;
};

}  // namespace vekdor
