// Construction, destruction, the ban list and the whitelist.
#include "vekdor/sentrel.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <limits>

#include "durable_file.hpp"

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

}  // namespace

sentrel::sentrel(const std::uint32_t& ban_minutes, const std::uint32_t& fail_minutes,
                 const std::uint32_t& fail_limit, const std::string& db_path)
    : ban_seconds(std::int64_t{ban_minutes} * 60),
      fail_window(window_seconds(fail_minutes)),
      fail_limit(fail_limit),
      db_path(db_path),
      new_store_mode(durable_file::default_mode()) {
  load_db();
  sweeper = std::async(std::launch::async, &sentrel::sweep, this);
}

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
  detail::mutex_lock lock(ban_lock);
  end_in_flight(address);  // waiters run only once the lock is free, and then see the record
  banned.push_back(_ban{address, std::time(nullptr)});
  const bool store_ok = update_db();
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
  const bool firewall_ok = ufw_unban(lifted.ip);

  detail::mutex_lock lock(ban_lock);
  // Entries only ever leave the list, so the record read above is now at
  // `position` or nearer the front, unless another unban took it meanwhile.
  for (std::size_t at = std::min(position + 1, banned.size()); at-- > 0;) {
    if (banned[at].ip == lifted.ip && banned[at].banned_at == lifted.banned_at) {
      banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(at));
      const bool store_ok = update_db();
      return firewall_ok && store_ok;
    }
  }
  return false;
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
