// Tests' window into the registry: runs the sweeper's passes at once instead
// of waiting for its minute, and reads or ages the private collections.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "failure_table.hpp"
#include "sentrel_impl.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

struct sentrel_test_peer {
  static void lift_expired_bans(sentrel& registry) { registry.impl->lift_expired_bans(); }
  static void drop_expired_failures(sentrel& registry) { registry.impl->drop_expired_failures(); }
  static void keep_firewall_timeouts(sentrel& registry) { registry.impl->keep_firewall_timeouts(); }
  // The registry's firewall backend, for a test that steps its clock.
  static firewall::backend& firewall_backend(sentrel& registry) {
    return *registry.impl->firewall_backend;
  }

  static std::vector<_ban> banned(sentrel& registry) {
    detail::mutex_lock lock(registry.impl->ban_lock);
    return registry.impl->banned;
  }
  static std::map<std::string, _fail> failed(sentrel& registry) {
    detail::mutex_lock lock(registry.impl->fail_lock);
    std::map<std::string, _fail> counters;
    registry.impl->failed->for_each(
        [&counters](const detail::address_key& key, const _fail& counter) {
          counters.emplace(detail::text_of(key), counter);
        });
    return counters;
  }
  // Moves the first failure of `address` back by `seconds`; false when it
  // has no counter.
  static bool age_failure(sentrel& registry, const std::string& address, std::time_t seconds) {
    const std::optional<detail::address_key> key = detail::key_of(address);
    detail::mutex_lock lock(registry.impl->fail_lock);
    _fail* const counter = key ? registry.impl->failed->find(*key) : nullptr;
    if (counter == nullptr) {
      return false;
    }
    counter->first_fail -= seconds;
    return true;
  }
  // How many changes wait for the next batch, and whether a batch runs.
  static std::size_t queued(sentrel& registry) {
    detail::mutex_lock lock(registry.impl->ban_lock);
    return registry.impl->queue.size();
  }
  static bool committing(sentrel& registry) {
    detail::mutex_lock lock(registry.impl->ban_lock);
    return registry.impl->committing;
  }
  static std::int64_t ban_seconds(const sentrel& registry) { return registry.impl->ban_seconds; }
  static std::uint32_t fail_window(const sentrel& registry) { return registry.impl->fail_window; }
};

}  // namespace vekdor
