// The failure counters.
#include <algorithm>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "network.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

bool sentrel::fail(const std::string& address) {
  const std::string name = canonical_ip(address);
  if (is_in_white_list(address)) {
    return false;
  }
  if (name.empty()) {
    return true;  // never banned, so never counted
  }
  std::string prefix;
  if (ipv4_prefix_length < 32 || ipv6_prefix_length < 128) {
    detail::mutex_lock lock(fail_lock);
    prefix = count_in_prefix(name);
  }
  if (!prefix.empty() && ban(prefix)) {
    unfail(address);  // the prefix's ban covers it
    return true;
  }
  {
    detail::mutex_lock lock(fail_lock);
    if (failed.size() >= max_fail_counters && failed.count(name) == 0) {
      if (max_fail_counters == 0) {
        return true;
      }
      drop_oldest_failures(max_fail_counters - std::max<std::size_t>(1, max_fail_counters / 16));
    }
    // One look-up finds the counter or adds it: a flood of new addresses
    // is all additions.
    const auto [counter, added] = failed.try_emplace(name, _fail{std::time(nullptr), 1});
    if (added) {
      return true;  // the first failure of a window never bans
    }
    _fail& failures = counter->second;
    if (failures.count < std::numeric_limits<std::uint32_t>::max()) {
      ++failures.count;
    }
    if (failures.count < fail_limit) {
      return true;
    }
    failed.erase(counter);
  }
  ban(address);  // its result does not change what fail reports
  return true;
}

std::string sentrel::count_in_prefix(const std::string& name) {
  const std::optional<network> net = parse_network(name);
  if (!net) {
    return {};
  }
  const unsigned length = net->ipv6 ? ipv6_prefix_length : ipv4_prefix_length;
  if (length >= net->width() || max_fail_counters == 0) {
    return {};
  }
  std::string key = net->widened(length).text();
  auto counter = prefix_failed.find(key);
  if (counter == prefix_failed.end()) {
    if (prefix_failed.size() >= max_fail_counters) {
      prefix_failed.erase(prefix_failed.begin());  // bounded memory under a flood of prefixes
    }
    counter = prefix_failed.emplace(key, prefix_fail{_fail{std::time(nullptr), 0}, {}}).first;
  }
  prefix_fail& failures = counter->second;
  if (failures.counter.count < std::numeric_limits<std::uint32_t>::max()) {
    ++failures.counter.count;
  }
  const std::size_t needed = std::max<std::uint32_t>(1, prefix_min_addresses);
  if (failures.addresses.size() < needed &&
      std::find(failures.addresses.begin(), failures.addresses.end(), name) ==
          failures.addresses.end()) {
    failures.addresses.push_back(name);
  }
  // The first failure of a window never bans, as for an address.
  if (failures.counter.count < std::max<std::uint32_t>(2, fail_limit) ||
      failures.addresses.size() < needed) {
    return {};
  }
  prefix_failed.erase(counter);
  return key;
}

bool sentrel::unfail(const std::string& address) {
  const std::string name = canonical_ip(address);
  detail::mutex_lock lock(fail_lock);
  return failed.erase(name) > 0;
}

void sentrel::drop_oldest_failures(std::size_t keep) {
  if (failed.size() <= keep) {
    return;
  }
  using counter = decltype(failed)::iterator;
  std::vector<counter> counters;
  counters.reserve(failed.size());
  for (auto at = failed.begin(); at != failed.end(); ++at) {
    counters.push_back(at);
  }
  const auto first_kept = counters.begin() + static_cast<std::ptrdiff_t>(failed.size() - keep);
  std::nth_element(counters.begin(), first_kept, counters.end(), [](counter a, counter b) {
    return a->second.first_fail < b->second.first_fail;
  });
  for (auto at = counters.begin(); at != first_kept; ++at) {
    failed.erase(*at);
  }
}

}  // namespace vekdor
