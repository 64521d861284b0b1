// Construction, destruction, the ban list and the whitelist.
#include "vekdor/sentrel.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

#include "ban_store.hpp"
#include "repeat_policy.hpp"

namespace vekdor {

namespace {

std::uint32_t window_seconds(std::uint32_t minutes) {
  const std::uint64_t seconds = std::uint64_t{minutes} * 60;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
}

bool holds(const std::vector<_ban>& bans, const std::string& address) {
  return std::any_of(bans.begin(), bans.end(), [&](const _ban& ban) { return ban.ip == address; });
}

bool holds(const std::vector<std::string>& addresses, const std::string& address) {
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

std::time_t add_seconds(std::time_t start, std::int64_t seconds) {
  if (seconds > 0 && start > std::numeric_limits<std::time_t>::max() - seconds) {
    return std::numeric_limits<std::time_t>::max();
  }
  return start + seconds;
}

std::int64_t longest_ban(const options& settings) {
  const std::int64_t first = std::int64_t{settings.ban_minutes} * 60;
  if (settings.repeat_factor <= 1) {
    return first;
  }
  if (settings.max_ban_minutes == 0) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return std::max(first, std::int64_t{settings.max_ban_minutes} * 60);
}

options legacy_options(std::uint32_t ban_minutes, std::uint32_t fail_minutes,
                       std::uint32_t fail_limit, const std::string& db_path) {
  options settings;
  settings.ban_minutes = ban_minutes;
  settings.fail_minutes = fail_minutes;
  settings.fail_limit = fail_limit;
  settings.db_path = db_path;
  settings.firewall = firewall_kind::ufw;
  settings.cut_connections = false;
  settings.repeat_factor = 1;
  return settings;
}

}  // namespace

sentrel::sentrel(const std::uint32_t& ban_minutes, const std::uint32_t& fail_minutes,
                 const std::uint32_t& fail_limit, const std::string& db_path)
    : sentrel(legacy_options(ban_minutes, fail_minutes, fail_limit, db_path)) {}

sentrel::sentrel(const options& settings)
    : ban_seconds(std::int64_t{settings.ban_minutes} * 60),
      longest_ban_seconds(longest_ban(settings)),
      fail_window(window_seconds(settings.fail_minutes)),
      fail_limit(settings.fail_limit),
      store(std::make_unique<ban_store>(
          settings.db_path, repeat_policy{settings.ban_minutes, settings.repeat_factor,
                                          settings.max_ban_minutes,
                                          settings.repeat_window_minutes})) {
  if (settings.firewall != firewall_kind::ufw) {
    throw std::invalid_argument("sentrel: only the ufw firewall is built in");
  }
  load_db();
  sweeper = std::async(std::launch::async, &sentrel::sweep, this);
}

// An error that ended the sweeper has no caller to return to, so it is told
// on standard error, where diagnostics belong; only the command runner's
// message keeps its old place on standard output (see ufw_backend.cpp).
sentrel::~sentrel() {
  running = false;
  try {
    sweeper.get();
  } catch (const std::exception& error) {
    std::cerr << "sentrel: the expiry sweeper stopped: " << error.what() << std::endl;
  } catch (const std::string& message) {
    std::cerr << "sentrel: the expiry sweeper stopped: " << message << std::endl;
  } catch (...) {
    std::cerr << "sentrel: the expiry sweeper stopped on an unknown error" << std::endl;
  }
}

bool sentrel::ban(const std::string& address) {
  const std::time_t now = std::time(nullptr);
  return add_ban(address, now, add_seconds(now, ban_seconds), false);
}

bool sentrel::ban_until(const std::string& address, std::time_t banned_at,
                        std::time_t expires_at) {
  const std::time_t now = std::time(nullptr);
  if (expires_at <= now) {
    return false;
  }
  return add_ban(address, std::min(banned_at, now),
                 std::min(expires_at, add_seconds(now, longest_ban_seconds)), true);
}

bool sentrel::add_ban(const std::string& address, std::time_t banned_at, std::time_t expires_at,
                      bool imported) {
  if (is_in_white_list(address) || !is_valid_ip(address)) {
    return false;
  }
  {
    detail::mutex_lock lock(ban_lock);
    if (holds(banned, address)) {
      return true;
    }
    if (holds(banning, address)) {
      while (holds(banning, address)) {
        ban_done.wait(ban_lock);
      }
      return holds(banned, address);
    }
    banning.push_back(address);
  }

  bool firewall_ok = false;
  try {
    firewall_ok = ufw_ban(address);
  } catch (...) {
    detail::mutex_lock lock(ban_lock);
    end_in_flight(address);
    throw;
  }
  const _ban record{address, banned_at, expires_at};
  bool store_ok = false;
  {
    detail::mutex_lock lock(ban_lock);
    end_in_flight(address);  // waiters run only once the lock is free, and then see the record
    banned.push_back(record);
    store_ok = store->append(banned, banned.size() - 1);
  }
  notify(ban_change::kind::banned, record, imported);
  return firewall_ok && store_ok;
}

void sentrel::end_in_flight(const std::string& address) {
  banning.erase(std::find(banning.begin(), banning.end(), address));
  ban_done.notify_all();
}

bool sentrel::unban(std::size_t position) {
  _ban lifted;
  {
    detail::mutex_lock lock(ban_lock);
    if (position >= banned.size()) {
      return false;
    }
    lifted = banned[position];
  }
  return lift_record(lifted);
}

bool sentrel::lift(const std::string& address) {
  const std::string named = canonical_ip(address);
  if (named.empty()) {
    return false;
  }
  _ban lifted;
  {
    detail::mutex_lock lock(ban_lock);
    const auto found = std::find_if(banned.begin(), banned.end(), [&](const _ban& ban) {
      return ban.ip == address || canonical_ip(ban.ip) == named;
    });
    if (found == banned.end()) {
      return false;
    }
    lifted = *found;
  }
  return lift_record(lifted);
}

bool sentrel::lift_record(const _ban& lifted) {
  const bool firewall_ok = ufw_unban(lifted.ip);
  bool store_ok = false;
  {
    detail::mutex_lock lock(ban_lock);
    const auto found = std::find_if(banned.begin(), banned.end(), [&](const _ban& ban) {
      return ban.ip == lifted.ip && ban.banned_at == lifted.banned_at;
    });
    if (found == banned.end()) {
      return false;
    }
    banned.erase(found);
    store_ok = update_db();
  }
  notify(ban_change::kind::lifted, lifted, false);
  return firewall_ok && store_ok;
}

std::vector<ban_entry> sentrel::bans() {
  detail::mutex_lock lock(ban_lock);
  std::vector<ban_entry> list;
  list.reserve(banned.size());
  for (const _ban& ban : banned) {
    list.push_back(ban_entry{ban.ip, ban.banned_at, ban.expires_at});
  }
  return list;
}

void sentrel::set_ban_observer(std::function<void(const ban_change&)> new_observer) {
  detail::mutex_lock lock(ban_lock);
  observer = std::move(new_observer);
}

void sentrel::notify(ban_change::kind what, const _ban& record, bool imported) {
  std::function<void(const ban_change&)> current;
  {
    detail::mutex_lock lock(ban_lock);
    current = observer;
  }
  if (current) {
    current(ban_change{what, ban_entry{record.ip, record.banned_at, record.expires_at}, imported});
  }
}

bool sentrel::is_banned(const std::string& address) {
  detail::mutex_lock lock(ban_lock);
  return holds(banned, address);
}

void sentrel::add_white_list(const std::string& address) {
  detail::mutex_lock lock(white_list_lock);
  if (!holds(white_list, address)) {
    white_list.push_back(address);
  }
}

void sentrel::add_white_list(const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    add_white_list(address);
  }
}

bool sentrel::is_in_white_list(const std::string& address) {
  detail::mutex_lock lock(white_list_lock);
  return holds(white_list, address);
}

}  // namespace vekdor
