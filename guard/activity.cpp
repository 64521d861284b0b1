/*
 * Remembers recent failures by address prefix, recent ban times and the causes of bans, and sums
 * them up in snapshots. Failures come in through add_failures and bans through changed, which
 * looks up what requested noted earlier to tell a ban's cause. Writers trim old entries as they
 * go; snapshot and cause_of only read. One lock guards all this state, and callbacks are copied
 * under it but called after its release.
 */
#include "activity.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace vekdor::sshd_watch {

namespace {

struct network_hash {
  std::size_t operator()(const vekdor::network& net) const {
    return std::hash<std::uint64_t>()(net.high * 0x9e3779b97f4a7c15U ^ net.low);
  }
};

// The /24 of an IPv4 address or the /64 of an IPv6 one; nothing for text
// that is no address. IPv4 in ::ffff:0:0/96 is read as IPv4 by the parser.
std::optional<vekdor::network> busy_network(const std::string& address) {
  const std::optional<vekdor::network> net = vekdor::parse_address(address);
  if (!net) {
    return std::nullopt;
  }
  return net->widened(net->ipv6 ? 64 : 24);
}

}  // namespace

std::string busy_prefix(const std::string& address) {
  const std::optional<vekdor::network> prefix = busy_network(address);
  return prefix ? prefix->text() : std::string();
}

// Call with the lock held. It stops at the first entry that is recent enough, so it relies on
// times being added in rising order.
void activity::forget_before(std::time_t cutoff) {
  while (!failures.empty() && failures.front().first < cutoff) {
    failures.pop_front();
  }
  while (!bans.empty() && bans.front() < cutoff) {
    bans.pop_front();
  }
}

void activity::failure(const std::string& address, std::time_t now) {
  add_failures({&address}, now);
}

void activity::add_failures(const std::vector<const std::string*>& addresses, std::time_t now) {
  if (addresses.empty()) {
    return;
  }
  // Kept as bits: a flood formats nothing here, top formats its few.
  std::vector<vekdor::network> prefixes;
  prefixes.reserve(addresses.size());
  for (const std::string* address : addresses) {
    if (const std::optional<vekdor::network> prefix = busy_network(*address)) {
      prefixes.push_back(*prefix);
    }
  }
  vekdor::detail::mutex_lock held(lock);
  forget_before(now - window_seconds);
  for (const vekdor::network& prefix : prefixes) {
    // When full, the oldest failure makes room, so a flood is counted by its latest most_failures
    // entries.
    if (failures.size() >= most_failures) {
      failures.pop_front();
    }
    failures.emplace_back(now, prefix);
  }
}

void activity::requested(const std::string& address) {
  vekdor::detail::mutex_lock held(lock);
  // Once the set is full, further requests go unnoted and their bans are recorded as "failures".
  if (pending_requests.size() < most_causes) {
    pending_requests.insert(vekdor::canonical_network(address));
  }
}

void activity::changed(const vekdor::ban_change& change, std::time_t now) {
  if (change.what != vekdor::ban_change::kind::banned) {
    return;
  }
  const std::string address = vekdor::canonical_network(change.entry.address);
  std::string origin = "fleet";
  if (change.imported) {
    // The callback runs between two holds of the lock, so a slow one blocks no other caller and
    // one that calls back into this object cannot deadlock.
    std::function<std::string(const std::string&)> origin_of;
    {
      vekdor::detail::mutex_lock held(lock);
      origin_of = import_origin_of;
    }
    std::string name = origin_of ? origin_of(address) : std::string();
    if (!name.empty()) {
      origin = std::move(name);
    }
  }
  vekdor::detail::mutex_lock held(lock);
  forget_before(now - window_seconds);
  ban_cause cause{"failures", "local", ++bans_recorded};
  const bool listed = !change.entry.source.empty();
  if (!listed) {
    bans.push_back(now);  // a blocklist's ban is no attack of the last minutes
  }
  if (listed) {
    cause.reason = "list";
    cause.origin = change.entry.source;
  } else if (change.imported) {
    cause.reason = "fleet";
    cause.origin = std::move(origin);
  } else if (pending_requests.erase(address) > 0) {
    cause.reason = "sentrelctl";
  }
  // Each address is queued once, which keeps cause_order and causes in step. A repeated ban
  // replaces the cause but keeps the address's old place in the queue, so it is dropped by its
  // first ban's age.
  if (causes.count(address) == 0) {
    cause_order.push_back(address);
  }
  causes[address] = cause;
  while (cause_order.size() > most_causes) {
    causes.erase(cause_order.front());
    cause_order.pop_front();
  }
}

ban_cause activity::cause_of(const std::string& address) const {
  vekdor::detail::mutex_lock held(lock);
  const auto found = causes.find(vekdor::canonical_network(address));
  return found == causes.end() ? ban_cause{"-", "-", 0} : found->second;
}

activity_snapshot activity::snapshot(std::time_t now, std::size_t top_n) const {
  activity_snapshot view;
  std::unordered_map<vekdor::network, std::uint64_t, network_hash> per_prefix;
  {
    vekdor::detail::mutex_lock held(lock);
    const std::time_t minute_ago = now - 60;
    const std::time_t window_start = now - window_seconds;
    for (const auto& [when, prefix] : failures) {
      // Checked again here because only writers trim, so after a quiet spell older entries are
      // still queued. With now at 1000, a failure at 940 is outside the last minute and one at 941
      // is inside.
      if (when >= window_start) {
        ++per_prefix[prefix];
      }
      if (when > minute_ago) {
        ++view.failures_last_minute;
      }
    }
    view.bans_last_minute = static_cast<std::uint64_t>(std::count_if(
        bans.begin(), bans.end(), [&](std::time_t when) { return when > minute_ago; }));
  }
  // Most failures first, ties in address order; only the shown are written.
  using counted = std::pair<vekdor::network, std::uint64_t>;
  std::vector<counted> by_family[2];
  for (const auto& [prefix, count] : per_prefix) {
    // Families are ranked apart, so busy IPv4 prefixes cannot crowd IPv6 ones out of the view.
    by_family[prefix.ipv6 ? 1 : 0].emplace_back(prefix, count);
  }
  std::vector<prefix_count>* lists[2] = {&view.busiest_v4, &view.busiest_v6};
  for (int family = 0; family < 2; ++family) {
    std::vector<counted>& all = by_family[family];
    // Capped at the list's size: with top_n 5 and 3 prefixes, all 3 are sorted and shown.
    const auto shown = all.begin() + static_cast<std::ptrdiff_t>(std::min(top_n, all.size()));
    std::partial_sort(all.begin(), shown, all.end(), [](const counted& a, const counted& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    for (auto each = all.begin(); each != shown; ++each) {
      lists[family]->push_back({each->first.text(), each->second});
    }
  }
  return view;
}

// A fleet() call already under way finishes with its copy of the old function, so what that one
// captured must outlive the call.
void activity::set_fleet_view(std::function<fleet_view()> view) {
  vekdor::detail::mutex_lock held(lock);
  fleet_view_of = std::move(view);
}

void activity::set_import_origin(std::function<std::string(const std::string&)> origin_of) {
  vekdor::detail::mutex_lock held(lock);
  import_origin_of = std::move(origin_of);
}

fleet_view activity::fleet() const {
  std::function<fleet_view()> view;
  {
    vekdor::detail::mutex_lock held(lock);
    view = fleet_view_of;
  }
  return view ? view() : fleet_view{};
}

}  // namespace vekdor::sshd_watch
