// What the guard has seen lately, for `sentrelctl top`: failures and bans of
// the last minute, the most active /24 and /64 prefixes, and why and from
// where each recent ban came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/mutex.hpp"
#include "common/network.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::sshd_watch {

// Why a ban was made and where it came from, as `top` shows it: reason
// "failures" (the log), "sentrelctl" (a request) or "fleet" (imported);
// origin "local", the name of the host whose entry made an imported ban
// where the fleet knows it, else "fleet". Single words.
struct ban_cause {
  std::string reason;
  std::string origin;
  std::uint64_t order = 0;  // 1 for the first ban recorded, then up; 0: none
};

// A prefix and the failures counted from its addresses.
struct prefix_count {
  std::string prefix;  // "198.51.100.0/24", "2001:db8:51::/64"
  std::uint64_t failures = 0;
};

// One look at the recent activity.
struct activity_snapshot {
  std::uint64_t failures_last_minute = 0;
  std::uint64_t bans_last_minute = 0;
  std::vector<prefix_count> busiest_v4;  // most failures first
  std::vector<prefix_count> busiest_v6;
};

// The fleet as `top` shows it: one line of its state and one line per peer.
// Empty lines when the guard runs without a fleet.
struct fleet_view {
  std::string state;               // "synced, 0 pending"
  std::vector<std::string> peers;  // "NAME held N applied N refused N", one a peer
};

// Records failures and bans as they happen and answers snapshots. Memory is
// bounded: at most `most_failures` failures of the last `window_seconds` are
// kept (the oldest go first), and the causes of the last `most_causes` bans.
// Thread-safe: every call takes the object's own lock, never across a call
// out.
class activity {
 public:
  static constexpr std::time_t window_seconds = 600;
  static constexpr std::size_t most_failures = 100000;
  static constexpr std::size_t most_causes = 1024;

  // A failure of `address` (canonical text) counted at `now`.
  void failure(const std::string& address, std::time_t now);
  // failure() for each of `addresses`, under one hold of the lock.
  void add_failures(const std::vector<const std::string*>& addresses, std::time_t now);
  // The next ban of `address` comes from a sentrelctl request.
  void requested(const std::string& address);
  // A ban or a lift from the registry's observer, at `now`.
  void changed(const vekdor::ban_change& change, std::time_t now);

  // The cause recorded for the ban of `address` (an address or a prefix, in
  // any spelling canonical_network reads), or nothing ("-" words).
  ban_cause cause_of(const std::string& address) const;
  // The last minute's figures and the `top_n` most active prefixes of the
  // last `window_seconds`, as of `now` (prefixes with as many failures in
  // address order).
  activity_snapshot snapshot(std::time_t now, std::size_t top_n) const;

  // How the fleet is seen, where there is one; called by snapshot readers.
  void set_fleet_view(std::function<fleet_view()> view);
  fleet_view fleet() const;
  // Names the host whose entry made the imported ban of an address ("" when
  // unknown); called by changed() with no lock held, so it may take its own.
  void set_import_origin(std::function<std::string(const std::string&)> origin_of);

 private:
  void forget_before(std::time_t cutoff) VEKDOR_REQUIRES(lock);

  mutable vekdor::detail::mutex lock;
  // (when, prefix) per failure, oldest first; the prefix as bits, written
  // out only by snapshot().
  std::deque<std::pair<std::time_t, vekdor::network>> failures VEKDOR_GUARDED_BY(lock);
  std::deque<std::time_t> bans VEKDOR_GUARDED_BY(lock);  // when, oldest first
  std::unordered_map<std::string, ban_cause> causes VEKDOR_GUARDED_BY(lock);
  std::deque<std::string> cause_order VEKDOR_GUARDED_BY(lock);  // oldest first
  std::unordered_set<std::string> pending_requests VEKDOR_GUARDED_BY(lock);
  std::uint64_t bans_recorded VEKDOR_GUARDED_BY(lock) = 0;
  std::function<fleet_view()> fleet_view_of VEKDOR_GUARDED_BY(lock);
  std::function<std::string(const std::string&)> import_origin_of VEKDOR_GUARDED_BY(lock);
};

// The /24 of an IPv4 address or the /64 of an IPv6 one, as prefix text;
// empty for text that is no address.
std::string busy_prefix(const std::string& address);

}  // namespace vekdor::sshd_watch
