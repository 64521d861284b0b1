// Blocklists: a list imported under its name as one batch, and a later
// import of the name carried out as the difference.
#include <algorithm>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "block_list.hpp"
#include "common/network.hpp"
#include "pending_change.hpp"
#include "sentrel_impl.hpp"
#include "white_list.hpp"

namespace vekdor {

namespace {

// A list's ban holds until its list drops it or a lift: it never expires.
constexpr std::time_t list_expiry = std::numeric_limits<std::time_t>::max();

// For each of `names`, the entry of `entries` of that name, or null. By
// sorted hashes rather than a hash table: at a million names a table's one
// allocation per name took most of a re-import's time.
std::vector<list_entry*> match_names(const std::vector<std::string_view>& names,
                                     std::vector<list_entry>& entries) {
  std::vector<list_entry*> found(names.size(), nullptr);
  if (names.empty() || entries.empty()) {
    return found;
  }
  using keyed = std::pair<std::size_t, std::size_t>;  // a name's hash, its index
  const std::hash<std::string_view> hash;
  std::vector<keyed> wanted(entries.size());
  for (std::size_t at = 0; at < entries.size(); ++at) {
    wanted[at] = {hash(entries[at].name), at};
  }
  std::vector<keyed> held(names.size());
  for (std::size_t at = 0; at < names.size(); ++at) {
    held[at] = {hash(names[at]), at};
  }
  std::sort(wanted.begin(), wanted.end());
  std::sort(held.begin(), held.end());
  auto next = wanted.begin();
  for (const keyed& name : held) {
    while (next != wanted.end() && next->first < name.first) {
      ++next;
    }
    for (auto same = next; same != wanted.end() && same->first == name.first; ++same) {
      if (entries[same->second].name == names[name.second]) {
        found[name.second] = &entries[same->second];
        break;
      }
    }
  }
  return found;
}

}  // namespace

import_report sentrel_impl::import_list(const std::string& name, std::string_view text) {
  if (!is_valid_list_name(name)) {
    throw std::invalid_argument("sentrel: '" + quoted_entry(name) +
                                "' is no list name: use 1 to 64 letters, digits, '.', '_' or "
                                "'-', starting with a letter or digit");
  }
  parsed_list list = parse_block_list(text);
  import_report report;
  report.malformed = std::move(list.malformed);
  std::vector<list_entry>& entries = list.entries;
  drop_covered_entries(entries);
  report.entries = entries.size();
  {
    // The whitelist wins: such entries are reported and go no further.
    detail::mutex_lock lock(white_list_lock);
    std::size_t kept = 0;
    for (std::size_t at = 0; at < entries.size(); ++at) {
      list_entry& entry = entries[at];
      const bool white =
          entry.net.is_address() ? whitelist->contains(entry.name) : whitelist->overlaps(entry.net);
      if (white) {
        report.skipped.push_back(
            {entry.line, entry.name,
             entry.net.is_address() ? "is whitelisted" : "holds a whitelisted address"});
        continue;
      }
      if (kept != at) {
        entries[kept] = std::move(entry);
      }
      ++kept;
    }
    entries.resize(kept);
  }
  const auto note_skipped = [&report](const list_entry& entry, std::string why) {
    report.skipped.push_back({entry.line, entry.name, std::move(why)});
  };

  // What other lists wait for beside or inside this list's bans, should
  // this import drop them: read before ban_lock, as the whitelist needs.
  std::vector<std::string> own_bans;
  {
    detail::mutex_lock lock(ban_lock);
    if (!lists_waiting->empty()) {
      for (const _ban& record : banned) {
        if (record.source == name) {
          own_bans.push_back(record.ip);
        }
      }
    }
  }
  const std::vector<waiting_entry> freed = freed_by(own_bans);

  detail::mutex_lock lock(ban_lock);
  const std::time_t now = std::time(nullptr);
  // The list's bans it no longer names are lifted, or pass to another list
  // that waits for them (block_list.hpp); those it names again stay. A
  // list's record is kept under its canonical text, its key.
  std::deque<pending_change> changes;
  std::unordered_set<std::string_view> lifting;
  std::vector<std::size_t> own_records;  // positions in `banned` of this list's records
  for (std::size_t at = 0; at < banned.size(); ++at) {
    if (banned[at].source == name) {
      own_records.push_back(at);
    }
  }
  std::vector<std::string_view> own_names;
  own_names.reserve(own_records.size());
  for (const std::size_t at : own_records) {
    own_names.push_back(banned[at].ip);
  }
  const std::vector<list_entry*> named = match_names(own_names, entries);
  for (std::size_t at = 0; at < own_records.size(); ++at) {
    if (named[at] != nullptr) {
      named[at]->kept = true;
      ++report.kept;
      continue;
    }
    const _ban& record = banned[own_records[at]];
    const std::uint64_t id = banned_ids[own_records[at]];
    const auto state = by_address.find(record.ip);
    if (state != by_address.end() && state->second.record == id &&
        state->second.change == nullptr) {
      std::string heir = lists_waiting->heir_of(record.ip, name);
      if (heir.empty()) {
        changes.emplace_back(pending_change::kind::lift, record.ip, record);
        lifting.insert(record.ip);
      } else {
        changes.emplace_back(pending_change::kind::ban, record.ip,
                             _ban{record.ip, now, list_expiry, std::move(heir)});
      }
      changes.back().record_id = id;
    }
  }
  // The changes so far are lifts, and passes to another list.
  const std::size_t lifts = changes.size();
  // Room for every change this import can queue, so that naming a queued
  // change below cannot fail.
  std::vector<pending_change*> queued;
  queued.reserve(changes.size() + entries.size());
  std::size_t freed_from = 0;  // where the bans of other lists' freed entries begin
  // The changes queued so far, in `changes`, are carried out before an
  // error (no memory, say) lets `changes` go: the queue points into it.
  try {
    for (pending_change& change : changes) {
      enqueue(change);
      queued.push_back(&change);
    }
    // This list's entries that another list holds: what it waits for.
    std::vector<std::string> waits;

    for (list_entry& entry : entries) {
      if (entry.kept) {
        continue;
      }
      std::uint64_t renews = 0;
      const auto found = by_address.find(entry.name);
      if (found != by_address.end()) {
        const address_state& state = found->second;
        if (state.change != nullptr) {
          note_skipped(entry, "has a ban or lift of another caller under way: import again");
          continue;
        }
        if (state.record != 0) {
          const _ban& record = banned[position_of(state.record)];
          if (!record.source.empty()) {
            note_skipped(entry, "is held by list " + record.source);
            waits.push_back(entry.name);
            continue;
          }
          renews = state.record;  // the host's or the fleet's ban: the list takes it over
        }
      }
      std::string why = list_ban_blocker(entry.net, lifting);
      if (!why.empty()) {
        note_skipped(entry, std::move(why));
        waits.push_back(entry.name);  // let in when the ban that stops it goes
        continue;
      }
      changes.emplace_back(pending_change::kind::ban, entry.name,
                           _ban{entry.name, now, list_expiry, name});
      changes.back().record_id = renews;
      enqueue(changes.back());
      queued.push_back(&changes.back());
    }
    lists_waiting->set(name, std::move(waits));
    freed_from = queued.size();
    queue_freed(freed, lifting, name, changes, queued);
  } catch (...) {
    if (!queued.empty()) {
      wait_for(lock, queued);
    }
    throw;
  }
  std::sort(report.skipped.begin(), report.skipped.end(),
            [](const import_report::line_note& a, const import_report::line_note& b) {
              return a.line < b.line;
            });
  if (queued.empty()) {
    return report;
  }
  // Every change is queued under this one hold of ban_lock, so that one
  // batch takes them all: one firewall transaction, one store rewrite.
  wait_for(lock, queued);
  forget_freed({queued.begin() + static_cast<std::ptrdiff_t>(freed_from), queued.end()});
  queued.resize(freed_from);  // the list's own changes, which the report counts
  for (std::size_t at = 0; at < queued.size(); ++at) {
    const pending_change& change = *queued[at];
    if (change.error) {
      std::rethrow_exception(change.error);
    }
    if (!change.running) {
      continue;  // a lift another caller's ban gave up
    }
    if (at < lifts && change.what == pending_change::kind::ban) {
      lists_waiting->forget(change.record.source, change.name);  // its heir holds it now
    }
    ++(at < lifts ? report.lifted : report.added);
    report.firewall_ok = report.firewall_ok && change.firewall_ok;
    report.store_ok = report.store_ok && change.store_ok;
  }
  return report;
}

std::vector<waiting_entry> sentrel_impl::freed_by(const std::vector<std::string>& gone) {
  std::vector<waiting_entry> freed;
  {
    detail::mutex_lock lock(ban_lock);
    if (lists_waiting->empty() || gone.empty()) {
      return freed;
    }
    std::vector<network> nets;
    nets.reserve(gone.size());
    for (const std::string& name : gone) {
      // Only a prefix covers an entry or stops a wider one: an address's
      // lift lets nothing in. Canonical texts of prefixes alone hold a '/'.
      if (name.find('/') == std::string::npos) {
        continue;
      }
      if (const std::optional<network> net = parse_network(name)) {
        nets.push_back(*net);
      }
    }
    freed = lists_waiting->near(nets);
  }
  // The whitelist wins: an entry it holds now is not let in.
  freed.erase(std::remove_if(freed.begin(), freed.end(),
                             [this](const waiting_entry& entry) {
                               return white_listed(entry.name, entry.net);
                             }),
              freed.end());
  return freed;
}

std::string sentrel_impl::list_ban_blocker(
    const network& net, const std::unordered_set<std::string_view>& lifting) const {
  const std::string wider = covering_name(net);
  if (!wider.empty() && lifting.count(wider) == 0) {
    return "is inside the ban of " + wider;
  }
  if (net.is_address()) {
    return {};
  }
  // The kernel's interval set cannot hold a prefix beside a narrower one.
  network first = net;
  first.length = net.length + 1;
  for (auto next = prefixes->lower_bound(first); next != prefixes->end() && net.contains(*next);
       ++next) {
    std::string text = next->text();
    if (lifting.count(text) == 0) {
      return "holds the narrower ban of " + text + ": lift it first";
    }
  }
  return {};
}

void sentrel_impl::queue_freed(const std::vector<waiting_entry>& freed,
                               const std::unordered_set<std::string_view>& lifting,
                               const std::string& except, std::deque<pending_change>& changes,
                               std::vector<pending_change*>& queued) {
  if (freed.empty()) {
    return;
  }
  queued.reserve(queued.size() + freed.size());
  const std::time_t now = std::time(nullptr);
  for (const waiting_entry& entry : freed) {
    if (entry.list == except || !lists_waiting->waits(entry.list, entry.name) ||
        by_address.count(entry.name) != 0 || !list_ban_blocker(entry.net, lifting).empty()) {
      continue;  // it waits on: for its list's import, or for what still stops it
    }
    changes.emplace_back(pending_change::kind::ban, entry.name,
                         _ban{entry.name, now, list_expiry, entry.list});
    enqueue(changes.back());
    queued.push_back(&changes.back());
  }
}

void sentrel_impl::forget_freed(const std::vector<pending_change*>& freed_bans) {
  for (const pending_change* change : freed_bans) {
    if (change->running && !change->error) {
      lists_waiting->forget(change->record.source, change->name);
    }
  }
}

}  // namespace vekdor
