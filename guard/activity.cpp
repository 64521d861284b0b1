#include "activity.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <map>

namespace vekdor::sshd_watch {

std::string busy_prefix(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    auto* bytes = reinterpret_cast<unsigned char*>(&v4);
    bytes[3] = 0;
    char text[INET_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET, &v4, text, sizeof text)) + "/24";
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    // A mapped IPv4 address belongs to its IPv4 /24.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char text[INET_ADDRSTRLEN];
      return busy_prefix(::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text));
    }
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
    char text[INET6_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET6, &v6, text, sizeof text)) + "/64";
  }
  return {};
}

void activity::forget_before(std::time_t cutoff) {
  while (!failures.empty() && failures.front().first < cutoff) {
    failures.pop_front();
  }
  while (!bans.empty() && bans.front() < cutoff) {
    bans.pop_front();
  }
}

void activity::failure(const std::string& address, std::time_t now) {
  std::string prefix = busy_prefix(address);
  if (prefix.empty()) {
    return;
  }
  vekdor::detail::mutex_lock held(lock);
  forget_before(now - window_seconds);
  if (failures.size() >= most_failures) {
    failures.pop_front();
  }
  failures.emplace_back(now, std::move(prefix));
}

void activity::requested(const std::string& address) {
  vekdor::detail::mutex_lock held(lock);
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
  std::map<std::string, std::uint64_t> per_prefix;
  {
    vekdor::detail::mutex_lock held(lock);
    const std::time_t minute_ago = now - 60;
    const std::time_t window_start = now - window_seconds;
    for (const auto& [when, prefix] : failures) {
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
  for (const auto& [prefix, count] : per_prefix) {
    auto& list = prefix.find(':') == std::string::npos ? view.busiest_v4 : view.busiest_v6;
    list.push_back({prefix, count});
  }
  for (auto* list : {&view.busiest_v4, &view.busiest_v6}) {
    std::stable_sort(list->begin(), list->end(), [](const prefix_count& a, const prefix_count& b) {
      return a.failures > b.failures;
    });
    if (list->size() > top_n) {
      list->resize(top_n);
    }
  }
  return view;
}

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
