// The group commit: queued bans and lifts, the batches that carry them to the
// firewall and the store, and the observer's notices.
#include <algorithm>
#include <new>
#include <tuple>
#include <utility>

#include "firewall/backend.hpp"
#include "firewall/cut_worker.hpp"
#include "pending_change.hpp"
#include "report.hpp"
#include "sentrel_impl.hpp"

namespace vekdor {

namespace {

bool all_done(const std::vector<detail::pending_change*>& changes) {
  return std::all_of(changes.begin(), changes.end(),
                     [](const detail::pending_change* change) { return change->done; });
}

ban_change notice(const detail::pending_change& change) {
  const bool bans = change.what == detail::pending_change::kind::ban;
  return ban_change{bans ? ban_change::kind::banned : ban_change::kind::lifted,
                    ban_entry{change.record.ip, change.record.banned_at, change.record.expires_at,
                              change.record.source},
                    change.imported};
}

}  // namespace

void sentrel_impl::enqueue(pending_change& change) {
  // Everything that may throw comes first, and an error undoes it: once the
  // queue and the index point at the change, its owner waits for it before
  // the change goes away, which an error thrown here would prevent.
  if (queue.size() == queue.capacity()) {
    queue.reserve(queue.capacity() * 2 + 16);
  }
  const auto [state, added] = by_address.try_emplace(change.name);
  if (change.what == pending_change::kind::ban) {
    try {
      index_prefix(change.name, true);
    } catch (...) {
      if (added) {
        by_address.erase(state);
      }
      throw;
    }
  }
  change.ticket = ++last_ticket;
  state->second.change = &change;
  state->second.change_ticket = change.ticket;
  queue.push_back(&change);  // within the capacity made above
}

void sentrel_impl::wait_for(detail::mutex_lock& held, const std::vector<pending_change*>& changes) {
  while (!all_done(changes)) {
    if (!committing) {
      committing = true;
      run_batches(changes);
    } else {
      batch_done.wait(ban_lock);
    }
  }
  deliver_notices(held);
}

void sentrel_impl::run_batches(const std::vector<pending_change*>& changes) {
  while (!all_done(changes) && !queue.empty()) {
    std::vector<pending_change*> batch;
    batch.swap(queue);
    commit(batch);
  }
  // Whatever arrived meanwhile is left to the callers that queued it.
  committing = false;
  batch_done.notify_all();
}

void sentrel_impl::commit(std::vector<pending_change*>& batch) {
  // Nothing leaves this call by an exception: every change of the batch
  // ends done (with the error, where there is one), and the index no longer
  // points at it, whatever fails. Their owners free them then.
  std::vector<firewall::rule> deny;
  std::vector<firewall::rule> allow;
  std::vector<std::uint64_t> lifted;
  std::exception_ptr error;
  try {
    for (pending_change* change : batch) {
      const bool bans = change->what == pending_change::kind::ban;
      (bans ? deny : allow)
          .push_back(firewall::rule{change->name, change->record.expires_at,
                                    bans && change->record_id != 0});
    }
    // Room for the records now, so that keeping them below cannot fail
    // once the firewall has changed.
    banned.reserve(banned.size() + deny.size());
    banned_ids.reserve(banned_ids.size() + deny.size());
    lifted.reserve(batch.size());
  } catch (...) {
    error = std::current_exception();  // no memory: the firewall is not called
  }
  std::vector<bool> denied;
  std::vector<bool> allowed;
  if (!error) {
    for (pending_change* change : batch) {
      change->running = true;
    }
    ban_lock.unlock();  // the firewall calls run with no lock but their own
    {
      detail::mutex_lock serial(commit_lock);
      try {
        // One transaction where the firewall has them (a re-imported
        // blocklist lifts and bans at once).
        std::tie(denied, allowed) = firewall_backend->change(deny, allow);
        denied.resize(deny.size(), false);  // a backend that answered short refused the rest
        allowed.resize(allow.size(), false);
      } catch (...) {
        error = std::current_exception();
      }
    }
    try {
      // A blocklist's bans are not cut: a list of a million entries would
      // queue a million cuts, and its addresses are rarely the peers
      // connected now.
      std::vector<bool> cut = denied;
      for (std::size_t at = 0, next = 0; at < batch.size() && next < cut.size(); ++at) {
        if (batch[at]->what == pending_change::kind::ban) {
          cut[next] = cut[next] && batch[at]->record.source.empty();
          ++next;
        }
      }
      cut_connections(deny, cut);  // after commit_lock: no later batch waits for it
    } catch (...) {
      report_error("the connections of the banned addresses were not cut",
                   std::current_exception());
    }
    ban_lock.lock();
  }
  bool store_ok = false;
  if (!error) {
    for (pending_change* change : batch) {
      address_state& state = by_address.find(change->name)->second;  // queued: it has one
      if (change->what == pending_change::kind::ban) {
        state.imported = change->imported;
        if (change->record_id != 0) {
          lifted.push_back(change->record_id);  // renewed: the new record replaces it
        }
        banned.push_back(change->record);
        banned_ids.push_back(++last_id);
        state.record = last_id;
      } else {
        lifted.push_back(change->record_id);
        state.record = 0;
        unindex_prefix(change->name);
      }
    }
    const bool lifts = !lifted.empty();
    erase_records(std::move(lifted));
    try {
      store_ok = store_batch(batch, deny.size(), lifts);
    } catch (...) {
      store_ok = false;  // the store keeps its last whole state; the result says so
    }
  }
  std::size_t next_deny = 0;
  std::size_t next_allow = 0;
  for (pending_change* change : batch) {
    const bool bans = change->what == pending_change::kind::ban;
    const std::size_t at = bans ? next_deny++ : next_allow++;
    change->error = error;
    change->firewall_ok = !error && (bans ? denied[at] : allowed[at]);
    change->store_ok = store_ok;
    change->done = true;
    const auto state = by_address.find(change->name);
    if (state->second.change == change) {
      state->second.change = nullptr;
      if (state->second.record == 0) {
        unindex_prefix(change->name);  // a ban that threw, or a lift
        by_address.erase(state);
      }
    }
    if (!error) {
      try {
        notices.push_back(notice(*change));
      } catch (...) {
        report_error("the ban observer misses the change of " + change->name,
                     std::current_exception());
      }
    }
  }
  batch_done.notify_all();
}

void sentrel_impl::unindex_prefix(const std::string& name) {
  try {
    index_prefix(name, false);
  } catch (...) {
    // No memory to read the prefix: the index keeps it, and is_banned may
    // answer yes inside it until the registry restarts.
    report_error("the lifted prefix " + name + " stays in the prefix index",
                 std::current_exception());
  }
}

void sentrel_impl::deliver_notices(detail::mutex_lock& /*held*/) {
  if (delivering) {
    return;  // the thread that is delivering will deliver these too
  }
  delivering = true;
  while (!notices.empty()) {
    const ban_change next = std::move(notices.front());
    notices.pop_front();
    const std::function<void(const ban_change&)> current = observer;
    if (current) {
      std::exception_ptr error;
      ban_lock.unlock();
      try {
        current(next);
      } catch (...) {
        error = std::current_exception();
      }
      ban_lock.lock();
      if (error) {
        // The change stands; the caller delivering may not be the one that
        // made it, so nobody's call gets the observer's error.
        report_error("the ban observer threw on the " +
                         std::string(next.what == ban_change::kind::banned ? "ban" : "lift") +
                         " of " + next.entry.address + " (the change stands)",
                     error);
      }
    }
  }
  delivering = false;
}

void sentrel_impl::cut_connections(const std::vector<firewall::rule>& rules,
                                   const std::vector<bool>& in_force) {
  if (!cutter) {
    return;
  }
  std::vector<std::string> addresses;
  for (std::size_t at = 0; at < in_force.size(); ++at) {  // empty when the deny threw
    // conntrack is given addresses only: a prefix's connections are left
    // to time out against the rule.
    if (in_force[at] && rules[at].address.find('/') == std::string::npos) {
      addresses.push_back(rules[at].address);
    }
  }
  cutter->cut(std::move(addresses));  // queued: the batch goes on at once
}

void sentrel_impl::erase_records(std::vector<std::uint64_t> ids) {
  if (ids.empty()) {
    return;
  }
  std::sort(ids.begin(), ids.end());
  std::size_t kept = 0;
  auto next = ids.begin();
  for (std::size_t at = 0; at < banned.size(); ++at) {
    while (next != ids.end() && *next < banned_ids[at]) {
      ++next;
    }
    if (next != ids.end() && *next == banned_ids[at]) {
      continue;
    }
    if (kept != at) {
      banned[kept] = std::move(banned[at]);
      banned_ids[kept] = banned_ids[at];
    }
    ++kept;
  }
  banned.resize(kept);
  banned_ids.resize(kept);
}

std::size_t sentrel_impl::position_of(std::uint64_t id) const {
  return static_cast<std::size_t>(std::lower_bound(banned_ids.begin(), banned_ids.end(), id) -
                                  banned_ids.begin());
}

}  // namespace vekdor
