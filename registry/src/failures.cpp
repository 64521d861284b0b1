// The failure counters.
#include <algorithm>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/network.hpp"
#include "failure_table.hpp"
#include "pending_change.hpp"
#include "sentrel_impl.hpp"
#include "white_list.hpp"

namespace vekdor {

bool sentrel_impl::count_failure(const std::string& name) {
  const std::optional<detail::address_key> key = detail::key_of(name);
  detail::mutex_lock lock(fail_lock);
  if (max_fail_counters == 0 || !key) {
    return false;
  }
  if (failed->size() >= max_fail_counters && failed->find(*key) == nullptr) {
    drop_oldest_failures(max_fail_counters - std::max<std::size_t>(1, max_fail_counters / 16));
  }
  // One look-up finds the counter or adds it: a flood of new addresses is
  // all additions.
  const auto [counter, added] = failed->add(*key, _fail{std::time(nullptr), 1});
  if (added) {
    return false;  // the first failure of a window never bans
  }
  _fail& failures = *counter;
  if (failures.count < std::numeric_limits<std::uint32_t>::max()) {
    ++failures.count;
  }
  if (failures.count < fail_limit) {
    return false;
  }
  failed->erase(*key);
  return true;
}

bool sentrel_impl::ban_prefix_at_limit(const std::string& address, const std::string& name) {
  if (ipv4_prefix_length >= 32 && ipv6_prefix_length >= 128) {
    return false;  // no aggregation: no lock taken
  }
  std::string prefix;
  {
    detail::mutex_lock lock(fail_lock);
    prefix = count_in_prefix(name);
  }
  if (prefix.empty() || !ban(prefix)) {
    return false;
  }
  unfail(address);  // the prefix's ban covers it
  return true;
}

bool sentrel_impl::fail(const std::string& address) {
  if (is_in_white_list(address)) {
    return false;
  }
  const std::string name = canonical_ip(address);
  if (name.empty()) {
    return true;  // never banned, so never counted
  }
  if (!ban_prefix_at_limit(address, name) && count_failure(name)) {
    ban(address);  // its result does not change what fail reports
  }
  return true;
}

std::vector<sentrel_impl::fail_outcome> sentrel_impl::fail_all(
    const std::vector<std::string>& addresses) {
  std::vector<fail_outcome> outcomes(addresses.size(), fail_outcome::counted);
  std::vector<std::size_t> at_limit;
  // A flood's counters lie at random places of a large table: the slots of
  // the addresses a little further on are fetched into the cache while
  // these are counted. The whitelist is asked for a group at a time, under
  // one hold of white_list_lock, and the fetches made under one of fail_lock.
  constexpr std::size_t group = 16;
  const bool aggregating = ipv4_prefix_length < 32 || ipv6_prefix_length < 128;
  std::vector<std::optional<detail::address_key>> keys;
  keys.reserve(addresses.size());
  for (const std::string& address : addresses) {
    keys.push_back(detail::key_of(address));
  }
  const auto fetch = [this, &keys](std::size_t from, std::size_t to) {
    detail::mutex_lock lock(fail_lock);
    for (std::size_t at = from; at < std::min(to, keys.size()); ++at) {
      if (keys[at]) {
        failed->prefetch(*keys[at]);
      }
    }
  };
  for (std::size_t at = 0; at < addresses.size(); ++at) {
    if (at % group == 0) {
      fetch(at == 0 ? 0 : at + group, at + 2 * group);
      detail::mutex_lock lock(white_list_lock);
      for (std::size_t next = at; next < std::min(at + group, addresses.size()); ++next) {
        if (whitelist->contains(addresses[next])) {
          outcomes[next] = fail_outcome::whitelisted;
        }
      }
    }
    if (outcomes[at] == fail_outcome::whitelisted || !keys[at]) {
      continue;  // a text that is no address is never counted
    }
    // The canonical text only where prefixes are counted: the counter's key
    // is the same for every spelling of the address.
    if (aggregating && ban_prefix_at_limit(addresses[at], canonical_ip(addresses[at]))) {
      outcomes[at] = fail_outcome::banned;
    } else if (count_failure(addresses[at])) {
      at_limit.push_back(at);
    }
  }
  if (at_limit.empty()) {
    return outcomes;
  }
  // One batch for every address the registry knows nothing of; the others
  // go through ban after it, one at a time.
  std::deque<pending_change> changes;
  std::vector<pending_change*> queued;
  std::vector<std::size_t> queued_at;
  std::vector<std::size_t> behind_others;
  {
    detail::mutex_lock lock(ban_lock);
    const std::time_t now = std::time(nullptr);
    queued.reserve(at_limit.size());
    queued_at.reserve(at_limit.size());
    try {
      for (const std::size_t at : at_limit) {
        std::string name = canonical_ip(addresses[at]);
        const auto found = by_address.find(name);
        if (found != by_address.end()) {
          // Banned already (ban answers at once then, or renews a ban that
          // has expired), or in a change of another caller's.
          behind_others.push_back(at);
          continue;
        }
        const std::time_t expires_at = own_expiry(name, now);
        changes.emplace_back(pending_change::kind::ban, std::move(name),
                             _ban{addresses[at], now, expires_at});
        enqueue(changes.back());
        queued.push_back(&changes.back());
        queued_at.push_back(at);
      }
    } catch (...) {
      // The bans queued so far are carried out before `changes` goes.
      if (!queued.empty()) {
        wait_for(lock, queued);
      }
      throw;
    }
    if (!queued.empty()) {
      wait_for(lock, queued);
    }
    for (std::size_t i = 0; i < queued.size(); ++i) {
      if (queued[i]->error) {
        std::rethrow_exception(queued[i]->error);
      }
      const auto state = by_address.find(queued[i]->name);
      if (state != by_address.end() && state->second.record != 0) {
        outcomes[queued_at[i]] = fail_outcome::banned;
      }
    }
  }
  for (const std::size_t at : behind_others) {
    const bool was_banned = is_banned(addresses[at]);
    ban(addresses[at]);
    if (!was_banned && is_banned(addresses[at])) {
      outcomes[at] = fail_outcome::banned;
    }
  }
  return outcomes;
}

std::string sentrel_impl::count_in_prefix(const std::string& name) {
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

bool sentrel_impl::unfail(const std::string& address) {
  // The key is the canonical address's: no text of it is needed.
  const std::optional<detail::address_key> key = detail::key_of(address);
  if (!key) {
    return false;
  }
  detail::mutex_lock lock(fail_lock);
  return failed->erase(*key);
}

void sentrel_impl::drop_oldest_failures(std::size_t keep) { failed->keep_newest(keep); }

}  // namespace vekdor
