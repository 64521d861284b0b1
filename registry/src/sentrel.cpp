// Construction, destruction, the public ban and lift calls, the ban list and
// the whitelist.
#include "sentrel_impl.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "ban_store.hpp"
#include "block_list.hpp"
#include "common/network.hpp"
#include "failure_table.hpp"
#include "firewall/backend.hpp"
#include "firewall/cut_worker.hpp"
#include "firewall_switch.hpp"
#include "make_backend.hpp"
#include "pending_change.hpp"
#include "repeat_policy.hpp"
#include "report.hpp"
#include "white_list.hpp"

namespace vekdor {

namespace {

std::uint32_t window_seconds(std::uint32_t minutes) {
  const std::uint64_t seconds = std::uint64_t{minutes} * 60;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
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

}  // namespace

std::string index_name(const std::string& text) {
  std::string name = canonical_network(text);
  return name.empty() ? text : name;
}

sentrel_impl::sentrel_impl(const options& settings)
    : diagnostics(settings.diagnostics),
      ban_seconds(std::int64_t{settings.ban_minutes} * 60),
      longest_ban_seconds(longest_ban(settings)),
      fail_window(window_seconds(settings.fail_minutes)),
      fail_limit(settings.fail_limit),
      max_fail_counters(settings.max_fail_counters),
      ipv4_prefix_length(std::min<std::uint32_t>(settings.ipv4_prefix_length, 32)),
      ipv6_prefix_length(std::min<std::uint32_t>(settings.ipv6_prefix_length, 128)),
      prefix_min_addresses(settings.prefix_min_addresses),
      prefixes(std::make_unique<prefix_set>()),
      lists_waiting(std::make_unique<waiting_lists>()),
      store(std::make_unique<ban_store>(
          settings.db_path,
          repeat_policy{settings.ban_minutes, settings.repeat_factor, settings.max_ban_minutes,
                        settings.repeat_window_minutes},
          diagnostics)),
      firewall_backend(firewall::make_backend(settings)),
      // The cut goes in-process only where the firewall itself does (the
      // kernel set with CAP_NET_ADMIN); beside ufw's commands it is a
      // command too.
      cutter(settings.cut_connections
                 ? std::make_unique<firewall::cut_worker>(
                       std::chrono::seconds(settings.command_deadline_seconds),
                       settings.firewall == firewall_kind::nftables ? firewall::cut_path::automatic
                                                                    : firewall::cut_path::command,
                       diagnostics)
                 : nullptr),
      failed(std::make_unique<detail::failure_table>()),
      whitelist(std::make_unique<white_list>()) {
  firewall_backend->set_diagnostics(diagnostics);
  load_db();
  lists_waiting->open(store->path() + ".waiting");
  reconcile_firewall(settings);
  sweeper = std::async(std::launch::async, &sentrel_impl::sweep, this);
}

std::vector<firewall::rule> sentrel_impl::rules_in_force() const {
  std::vector<firewall::rule> rules;
  rules.reserve(banned.size());
  for (const _ban& ban : banned) {
    std::string name = canonical_network(ban.ip);
    if (!name.empty()) {
      rules.push_back(firewall::rule{std::move(name), ban.expires_at});
    }
  }
  return rules;
}

void sentrel_impl::reconcile_firewall(const options& settings) {
  const std::vector<firewall::rule> rules = rules_in_force();
  firewall_backend->reconcile(rules);
  firewall::move_bans_to(settings, *firewall_backend, rules, store->path() + ".firewall");
}

// The sweeper reports its own errors and goes on (sweeper.cpp); what could
// still end it has no caller to return to either.
sentrel_impl::~sentrel_impl() {
  {
    detail::mutex_lock lock(sweeper_lock);
    running = false;
  }
  sweeper_wake.notify_all();
  try {
    sweeper.get();
  } catch (...) {
    report_error("the expiry sweeper stopped", std::current_exception());
  }
  // After the last change: the kernel set may leave a record of its bans,
  // which spares the next start reading them back.
  try {
    std::vector<firewall::rule> rules;
    {
      detail::mutex_lock lock(ban_lock);
      rules = rules_in_force();
    }
    detail::mutex_lock serial(commit_lock);
    firewall_backend->leave(rules);
  } catch (...) {
    report_error("the firewall's record of the bans was not written", std::current_exception());
  }
}

bool sentrel_impl::ban(const std::string& address) {
  const std::time_t now = std::time(nullptr);
  return add_ban(address, now, 0, false);  // the store's history sets the expiry
}

bool sentrel_impl::ban_until(const std::string& address, std::time_t banned_at,
                             std::time_t expires_at) {
  const std::time_t now = std::time(nullptr);
  if (expires_at <= now) {
    return false;
  }
  return add_ban(address, std::min(banned_at, now),
                 std::min(expires_at, add_seconds(now, longest_ban_seconds)), true);
}

bool sentrel_impl::add_ban(const std::string& address, std::time_t banned_at,
                           std::time_t expires_at, bool imported) {
  const std::optional<network> net = parse_network(address);
  if (!net || white_listed(address, *net)) {
    return false;
  }
  const std::string name = net->text();
  detail::mutex_lock lock(ban_lock);
  if (covering_ban(*net) != nullptr) {
    return true;  // a banned prefix holds it all
  }
  if (!net->is_address() && holds_narrower_prefix(*net)) {
    return false;  // the kernel's interval set cannot hold overlapping prefixes
  }
  // An expired record not yet swept, and one whose lift is queued but not
  // begun, is renewed: its ban is made again, and the new record replaces it.
  // So is the host's own ban of an address it holds imported, which takes
  // the ban over. Any other ban already made stands as it is.
  const auto stands = [&](const address_state& state) VEKDOR_REQUIRES(ban_lock) {
    return !has_expired(state.record) && (imported || !state.imported);
  };
  std::uint64_t renews = 0;
  for (auto found = by_address.find(name); found != by_address.end();
       found = by_address.find(name)) {
    address_state& state = found->second;
    if (state.change == nullptr) {
      if (stands(state)) {
        return true;  // banned already, in this spelling or another
      }
      renews = state.record;
      break;
    }
    pending_change& other = *state.change;
    if (other.what == pending_change::kind::lift && !other.running) {
      // The lift has not begun: give it up; the ban stands, or is renewed.
      queue.erase(std::find(queue.begin(), queue.end(), &other));
      other.done = true;
      state.change = nullptr;
      batch_done.notify_all();
      if (stands(state)) {
        return true;
      }
      renews = state.record;
      break;
    }
    // Another thread's ban or renewal, or a lift under way: wait for it to end.
    const bool other_bans = other.what == pending_change::kind::ban;
    const std::uint64_t ticket = state.change_ticket;
    for (auto now = by_address.find(name);
         now != by_address.end() && now->second.change != nullptr &&
         now->second.change_ticket == ticket;
         now = by_address.find(name)) {
      batch_done.wait(ban_lock);
    }
    if (other_bans) {
      const auto after = by_address.find(name);
      if (after == by_address.end() || after->second.record == 0) {
        return false;
      }
      if (stands(after->second)) {
        return true;
      }
      renews = after->second.record;
      break;
    }
    // The lift is over: the address may be banned again below.
  }
  if (!imported) {  // a ban of its own: as long as this address's series says
    expires_at = own_expiry(name, banned_at);
    if (renews != 0) {  // taking over an imported ban: the later expiry of the two
      expires_at = std::max(expires_at, banned[position_of(renews)].expires_at);
    }
  }
  pending_change change(pending_change::kind::ban, name, _ban{address, banned_at, expires_at},
                        imported);
  change.record_id = renews;
  return carry(lock, change);
}

bool sentrel_impl::carry(detail::mutex_lock& held, pending_change& change) {
  enqueue(change);
  wait_for(held, {&change});
  if (change.error) {
    std::rethrow_exception(change.error);
  }
  return change.firewall_ok && change.store_ok;
}

bool sentrel_impl::mark_imported(const std::string& address) {
  const std::string name = index_name(address);
  detail::mutex_lock lock(ban_lock);
  const auto found = by_address.find(name);
  if (found == by_address.end() || found->second.record == 0) {
    return false;
  }
  found->second.imported = true;
  return true;
}

std::time_t sentrel_impl::own_expiry(const std::string& name, std::time_t banned_at) {
  return add_seconds(banned_at, store->ban_seconds_for(name, banned_at));
}

bool sentrel_impl::unban(std::size_t position) {
  std::string name;
  {
    detail::mutex_lock lock(ban_lock);
    if (position >= banned.size()) {
      return false;
    }
    name = index_name(banned[position].ip);
  }
  return lift(name);
}

bool sentrel_impl::lift(const std::string& address) {
  const std::string name = canonical_network(address);
  if (name.empty()) {
    return false;
  }
  const std::vector<waiting_entry> freed = freed_by({name});
  detail::mutex_lock lock(ban_lock);
  return lift_address(lock, name, freed);
}

bool sentrel_impl::lift_address(detail::mutex_lock& held, const std::string& name,
                                const std::vector<waiting_entry>& freed) {
  const auto found = by_address.find(name);
  if (found == by_address.end() || found->second.record == 0 || found->second.change != nullptr) {
    return false;
  }
  const std::uint64_t id = found->second.record;
  const _ban& record = banned[position_of(id)];
  // A list's ban that another list waits for passes to that list instead
  // (block_list.hpp): the address stays banned, now under the heir's name.
  const std::string heir =
      record.source.empty() ? std::string() : lists_waiting->heir_of(name, record.source);
  if (!heir.empty()) {
    pending_change change(pending_change::kind::ban, name,
                          _ban{name, std::time(nullptr), record.expires_at, heir});
    change.record_id = id;
    const bool passed = carry(held, change);
    lists_waiting->forget(heir, name);
    return passed;
  }
  pending_change change(pending_change::kind::lift, name, record);
  change.record_id = id;
  if (freed.empty()) {
    return carry(held, change);
  }
  // The lift and the bans of the entries it lets in: one batch.
  std::deque<pending_change> bans;
  std::vector<pending_change*> queued;
  queued.reserve(1 + freed.size());
  enqueue(change);
  queued.push_back(&change);
  try {
    queue_freed(freed, {name}, std::string(), bans, queued);
  } catch (...) {
    wait_for(held, queued);
    throw;
  }
  wait_for(held, queued);
  forget_freed({queued.begin() + 1, queued.end()});
  if (change.error) {
    std::rethrow_exception(change.error);
  }
  return change.firewall_ok && change.store_ok;
}

bool sentrel_impl::has_expired(std::uint64_t id) const {
  return banned[position_of(id)].expires_at <= std::time(nullptr);
}

bool sentrel_impl::is_banned(const std::string& address) {
  const std::string name = index_name(address);
  detail::mutex_lock lock(ban_lock);
  const auto found = by_address.find(name);
  if (found != by_address.end() && found->second.record != 0) {
    return true;
  }
  const std::optional<network> net = parse_network(address);
  if (!net) {
    return false;
  }
  const std::uint32_t* counts = prefix_lengths[net->ipv6 ? 1 : 0].data();
  for (unsigned length = 0; length < net->length; ++length) {
    if (counts[length] != 0) {
      const auto wide = by_address.find(net->widened(length).text());
      if (wide != by_address.end() && wide->second.record != 0) {
        return true;
      }
    }
  }
  return false;
}

bool sentrel_impl::white_listed(const std::string& text, const network& net) {
  detail::mutex_lock lock(white_list_lock);
  return net.is_address() ? whitelist->contains(text) : whitelist->overlaps(net);
}

std::string sentrel_impl::covering_name(const network& net) const {
  const std::uint32_t* counts = prefix_lengths[net.ipv6 ? 1 : 0].data();
  for (unsigned length = 0; length < net.length; ++length) {
    if (counts[length] == 0) {
      continue;
    }
    std::string wide = net.widened(length).text();
    const auto found = by_address.find(wide);
    if (found == by_address.end()) {
      continue;
    }
    const address_state& state = found->second;
    const bool being_banned =
        state.change != nullptr && state.change->what == pending_change::kind::ban;
    if (being_banned || (state.record != 0 && !has_expired(state.record))) {
      return wide;
    }
  }
  return {};
}

const sentrel_impl::address_state* sentrel_impl::covering_ban(const network& net) const {
  const std::string name = covering_name(net);
  return name.empty() ? nullptr : &by_address.find(name)->second;
}

bool sentrel_impl::holds_narrower_prefix(const network& net) const {
  network first = net;
  first.length = net.length + 1;
  const auto next = prefixes->lower_bound(first);
  return next != prefixes->end() && net.contains(*next);
}

void sentrel_impl::index_prefix(const std::string& name, bool add) {
  if (name.find('/') == std::string::npos) {
    return;  // an address: canonical texts of prefixes alone hold a '/'
  }
  const std::optional<network> net = parse_network(name);
  if (!net || net->is_address()) {
    return;
  }
  if (add) {
    if (prefixes->insert(*net).second) {
      ++prefix_lengths[net->ipv6 ? 1 : 0][net->length];
    }
  } else if (prefixes->erase(*net) != 0) {
    --prefix_lengths[net->ipv6 ? 1 : 0][net->length];
  }
}

std::vector<ban_entry> sentrel_impl::bans() {
  detail::mutex_lock lock(ban_lock);
  std::vector<ban_entry> list;
  list.reserve(banned.size());
  for (const _ban& ban : banned) {
    list.push_back(ban_entry{ban.ip, ban.banned_at, ban.expires_at, ban.source});
  }
  return list;
}

void sentrel_impl::set_ban_observer(std::function<void(const ban_change&)> new_observer) {
  detail::mutex_lock lock(ban_lock);
  observer = std::move(new_observer);
}

void sentrel_impl::add_white_list(const std::string& address) {
  detail::mutex_lock lock(white_list_lock);
  whitelist->add(address);
}

void sentrel_impl::add_white_list(const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    add_white_list(address);
  }
}

bool sentrel_impl::is_in_white_list(const std::string& address) {
  detail::mutex_lock lock(white_list_lock);
  return whitelist->contains(address);
}

}  // namespace vekdor
