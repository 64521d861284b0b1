// The failure counters.
#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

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
