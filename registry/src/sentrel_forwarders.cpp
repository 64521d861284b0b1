// The public class vekdor::sentrel: each call forwards to the call of the
// same name of its sentrel_impl (sentrel_impl.hpp), where the registry's
// state and its workings are. The contracts are in vekdor/sentrel.hpp.
#include <memory>
#include <utility>

#include "sentrel_impl.hpp"

namespace vekdor {

namespace {

// With repeat_factor 1, longest_ban returns the first ban's length, so it also caps ban_until:
// with ban_minutes 10, an expiry an hour ahead is cut to 600 seconds from now. Settings not
// assigned here keep the defaults of options.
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

// The store is loaded, the firewall reconciled and the sweeper started before this returns; if any
// of it throws, no sentrel exists.
sentrel::sentrel(const options& settings) : impl(std::make_unique<sentrel_impl>(settings)) {}

// Defaulted here because destroying impl needs the complete sentrel_impl; it blocks until the
// sweeper has ended.
sentrel::~sentrel() = default;

bool sentrel::ban(const std::string& address) { return impl->ban(address); }

// Positions shift as earlier records go, so one taken from bans() may name another ban by now;
// past the end gives false.
bool sentrel::unban(std::size_t position) { return impl->unban(position); }

bool sentrel::is_banned(const std::string& address) { return impl->is_banned(address); }

// Needs a record of exactly this network: an address banned only through a wider prefix gives
// false.
bool sentrel::lift(const std::string& address) { return impl->lift(address); }

std::vector<ban_entry> sentrel::bans() { return impl->bans(); }

// An expiry not after now gives false, and a future banned_at is cut to now.
bool sentrel::ban_until(const std::string& address, std::time_t banned_at, std::time_t expires_at) {
  return impl->ban_until(address, banned_at, expires_at);
}

bool sentrel::mark_imported(const std::string& address) { return impl->mark_imported(address); }

import_report sentrel::import_list(const std::string& name, std::string_view text) {
  return impl->import_list(name, text);
}

void sentrel::set_ban_observer(std::function<void(const ban_change&)> observer) {
  impl->set_ban_observer(std::move(observer));
}

void sentrel::add_white_list(const std::string& address) { impl->add_white_list(address); }

// The lock is taken anew for each address, so other threads can see part of the list added.
void sentrel::add_white_list(const std::vector<std::string>& addresses) {
  impl->add_white_list(addresses);
}

bool sentrel::is_in_white_list(const std::string& address) {
  return impl->is_in_white_list(address);
}

bool sentrel::fail(const std::string& address) { return impl->fail(address); }

std::vector<sentrel::fail_outcome> sentrel::fail_all(const std::vector<std::string>& addresses) {
  return impl->fail_all(addresses);
}

bool sentrel::unfail(const std::string& address) { return impl->unfail(address); }

diagnostics_sink sentrel::diagnostics() const { return impl->sink(); }

}  // namespace vekdor
