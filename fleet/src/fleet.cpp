#include "vekdor/fleet.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "bucket_connection.hpp"
#include "common/diagnostics.hpp"
#include "fleet_entry.hpp"
#include "import_ledger.hpp"
#include "origin_budget.hpp"
#include "refusal_log.hpp"

namespace vekdor {

using fleet_detail::entry;
using fleet_detail::printable;
using steady = std::chrono::steady_clock;

namespace {

constexpr int watch_poll_ms = 250;
constexpr auto retry_pause = std::chrono::milliseconds(250);

}  // namespace

// Everything the two threads and the registry's observer share. The observer
// holds a shared pointer, so a call already under way when the fleet goes
// finds the state still there.
//
// Lock: `lock` guards every field below it up to the threads. It is never
// held while calling the registry (ban_until and lift call the observer on
// the calling thread) nor across a network call.
struct fleet::state {
  state(sentrel& r, const fleet_options& s)
      : registry(r),
        settings(s),
        diagnostics(s.diagnostics ? s.diagnostics : r.diagnostics()),
        longest_ban(static_cast<std::time_t>(s.longest_ban_minutes) * 60),
        connection(s),
        budget(s.origin_bans_per_minute, s.origin_bans_held),
        refusals(10, diagnostics),
        ledger(s.ledger_path, diagnostics) {}

  // A local ban as the fleet sees it: made here (own) or imported, and then
  // the origin whose budget it counts against ("" when none is known yet,
  // after a restart until its entry arrives).
  struct local_ban {
    bool own = false;
    entry e;
    std::string payer;
  };
  // One change of this host's entry waiting to be written. `generation`
  // tells a newer change for the same address from the one being written.
  struct write {
    bool put = false;
    entry e;
    std::uint64_t generation = 0;
  };

  sentrel& registry;
  const fleet_options settings;
  // Where the fleet's lines go: its own sink, else the registry's.
  const detail::line_sink diagnostics;
  const std::time_t longest_ban;
  fleet_detail::bucket_connection connection;
  std::atomic<bool> bucket_open{false};
  std::atomic<bool> stopping{false};

  mutable std::mutex lock;
  std::condition_variable wake_writer;
  // Canonical address -> the local ban.
  std::map<std::string, local_ban> local;
  // Canonical address -> the other hosts whose entries for it are live.
  std::map<std::string, std::set<std::string>> holders;
  // Addresses with a live entry under this host's own key.
  std::set<std::string> own_entries;
  std::map<std::string, write> writes;
  std::deque<std::string> write_order;
  std::uint64_t next_generation = 0;
  bool synced = false;
  fleet_detail::origin_budget budget;
  fleet_detail::refusal_log refusals;
  std::uint64_t unreadable_keys = 0;
  std::optional<double> watch_lag_seconds;
  // Address -> the origin whose entry is being applied through ban_until
  // right now, for on_change to charge.
  std::map<std::string, std::string> charging;
  fleet_detail::import_ledger ledger;

  // The host program's observer, called after on_change; replaced whole, so
  // a call holds its own copy and runs without any lock.
  std::mutex observer_lock;
  std::shared_ptr<const std::function<void(const ban_change&)>> observer;

  std::thread watcher;
  std::thread writer;

  // Observer side.
  void observe(const ban_change& change);
  void on_change(const ban_change& change);
  void queue(bool put, const entry& e);

  // Watcher side.
  void watch();
  void open_bucket();
  void apply(kvEntry* kv_entry, bool initial);
  void apply_put(const fleet_detail::key_parts& key, const std::string& value);
  void apply_delete(const fleet_detail::key_parts& key, bool initial);
  // Refuses one entry: counted (by its origin when the key names one) and
  // told (diagnostics) within the lines' budget. REQUIRES: lock.
  void refuse(const std::string& key, const std::string& origin, const std::string& why);
  void reconcile();

  // Writer side.
  void write_entries();
  bool write_one(const std::string& address, const write& w);
};

void fleet::state::queue(bool put, const entry& e) {
  // An address is in write_order exactly while it has an entry in writes.
  if (writes.count(e.address) == 0) {
    write_order.push_back(e.address);
  }
  writes[e.address] = write{put, e, ++next_generation};
  wake_writer.notify_one();
}

void fleet::state::observe(const ban_change& change) {
  on_change(change);
  std::shared_ptr<const std::function<void(const ban_change&)>> next;
  {
    std::lock_guard<std::mutex> held(observer_lock);
    next = observer;
  }
  if (next && *next) {
    (*next)(change);
  }
}

void fleet::state::on_change(const ban_change& change) {
  const std::string address = canonical_network(change.entry.address);
  if (address.empty()) {
    return;
  }
  std::lock_guard<std::mutex> held(lock);
  if (change.what == ban_change::kind::banned && !change.entry.source.empty()) {
    // A blocklist's ban: each host imports its own lists. One that took
    // over a ban the fleet knew of is no longer the fleet's to lift (an own
    // entry already published runs out at its own expiry).
    const auto before = local.find(address);
    if (before != local.end()) {
      if (!before->second.own) {
        budget.release(before->second.payer);
        ledger.remove(address);
      }
      local.erase(before);
    }
    return;
  }
  if (change.what == ban_change::kind::banned) {
    entry e{address, change.entry.banned_at, change.entry.expires_at, settings.host_name};
    // An own ban of an address held imported takes it over (the registry
    // tells it as a ban): from now on it is this host's, published under its
    // key and no longer lifted when the origin's entry goes.
    const auto before = local.find(address);
    if (before != local.end() && !before->second.own) {
      budget.release(before->second.payer);
      if (!change.imported) {
        ledger.remove(address);
      }
    }
    std::string payer;
    if (change.imported) {
      const auto applying = charging.find(address);
      if (applying != charging.end()) {
        payer = std::move(applying->second);
        charging.erase(applying);
        budget.charge(payer);
      }
    }
    local[address] = local_ban{!change.imported, e, payer};
    if (change.imported) {
      ledger.add(address);
    } else {
      queue(true, e);
    }
    return;
  }
  const auto found = local.find(address);
  if (found == local.end()) {
    return;
  }
  if (found->second.own) {
    queue(false, found->second.e);
  } else {
    budget.release(found->second.payer);
    ledger.remove(address);
  }
  local.erase(found);
}

void fleet::state::open_bucket() {
  std::string last_why;
  while (!stopping) {
    std::string why;
    if (connection.open_bucket(longest_ban, why)) {
      bucket_open = true;
      wake_writer.notify_one();
      return;
    }
    if (why != last_why) {
      detail::tell(diagnostics, "sentrel fleet: " + why + "; retrying");
      last_why = why;
    }
    std::this_thread::sleep_for(retry_pause * 2);
  }
}

void fleet::state::watch() {
  open_bucket();
  std::string last_why;
  while (!stopping) {
    kvWatcher* watcher = nullptr;
    const natsStatus started = kvStore_WatchAll(&watcher, connection.bucket(), nullptr);
    if (started != NATS_OK) {
      const std::string why = fleet_detail::nats_error(started);
      if (why != last_why) {
        detail::tell(diagnostics, "sentrel fleet: cannot watch bucket " + settings.bucket + ": " +
                                      why + "; retrying");
        last_why = why;
      }
      std::this_thread::sleep_for(retry_pause * 2);
      continue;
    }
    last_why.clear();
    {
      // A fresh watch delivers every live entry again.
      std::lock_guard<std::mutex> held(lock);
      holders.clear();
      own_entries.clear();
    }
    bool initial = true;
    while (!stopping) {
      kvEntry* kv_entry = nullptr;
      const natsStatus next = kvWatcher_Next(&kv_entry, watcher, watch_poll_ms);
      if (next == NATS_TIMEOUT) {
        std::lock_guard<std::mutex> held(lock);
        refusals.flush(steady::now());
        continue;
      }
      if (next != NATS_OK) {
        detail::tell(diagnostics, "sentrel fleet: watch of bucket " + settings.bucket + " ended: " +
                                      fleet_detail::nats_error(next) + "; watching again");
        break;
      }
      if (kv_entry == nullptr) {  // the bucket's contents are all delivered
        initial = false;
        reconcile();
        continue;
      }
      apply(kv_entry, initial);
      kvEntry_Destroy(kv_entry);
    }
    kvWatcher_Destroy(watcher);
  }
}

void fleet::state::apply(kvEntry* kv_entry, bool initial) {
  const std::string key = kvEntry_Key(kv_entry);
  const auto parts = fleet_detail::read_key(key);
  if (!parts) {
    std::lock_guard<std::mutex> held(lock);
    ++unreadable_keys;
    refuse(key, "", "not a key of the form <host>.<address>");
    return;
  }
  if (!initial) {
    // Created is the server's time in nanoseconds since the epoch (UTC).
    const auto created = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(kvEntry_Created(kv_entry))));
    const double lag =
        std::chrono::duration<double>(std::chrono::system_clock::now() - created).count();
    std::lock_guard<std::mutex> held(lock);
    watch_lag_seconds = std::max(lag, 0.0);
  }
  const kvOperation operation = kvEntry_Operation(kv_entry);
  if (parts->origin == settings.host_name) {
    std::lock_guard<std::mutex> held(lock);
    if (operation == kvOp_Put) {
      own_entries.insert(parts->address);
    } else {
      own_entries.erase(parts->address);
    }
    return;
  }
  if (operation == kvOp_Put) {
    const auto* bytes = static_cast<const char*>(kvEntry_Value(kv_entry));
    const int length = kvEntry_ValueLen(kv_entry);
    apply_put(*parts, bytes == nullptr ? std::string()
                                       : std::string(bytes, static_cast<std::size_t>(length)));
  } else {
    apply_delete(*parts, initial);
  }
}

void fleet::state::refuse(const std::string& key, const std::string& origin,
                          const std::string& why) {
  if (!origin.empty()) {
    budget.count_malformed(origin);
  }
  refusals.refuse(key, why, steady::now());
}

void fleet::state::apply_put(const fleet_detail::key_parts& key, const std::string& value) {
  std::string why;
  const auto e = fleet_detail::read_value(value, why);
  const std::string name = key.origin + "." + key.address;
  if (!e || e->origin != key.origin || e->address != key.address) {
    std::lock_guard<std::mutex> held(lock);
    refuse(name, key.origin, e ? "address or origin differ from the key's" : why);
    return;
  }
  // A ban lasts at most the longest local ban from its start, and no start
  // lies in the future.
  const std::time_t now = std::time(nullptr);
  const std::time_t start = std::min(e->banned_at, now);
  const std::time_t end = std::min(e->expires_at, start + longest_ban);
  // A whitelisted address is never banned, so it costs no budget.
  const bool applies = end > now && !registry.is_in_white_list(e->address);
  {
    std::lock_guard<std::mutex> held(lock);
    const auto ban = local.find(e->address);
    if (ban == local.end() && applies) {
      // A new ban here: within the origin's budget only.
      const auto verdict = budget.admit(e->origin, steady::now());
      if (verdict != fleet_detail::origin_budget::verdict::admitted) {
        refusals.refuse(name,
                        verdict == fleet_detail::origin_budget::verdict::over_rate
                            ? "origin " + e->origin + " is past its " +
                                  std::to_string(settings.origin_bans_per_minute) +
                                  " new bans a minute"
                            : "origin " + e->origin + " holds its " +
                                  std::to_string(settings.origin_bans_held) + " bans here",
                        steady::now());
        return;
      }
      charging[e->address] = e->origin;
    } else if (ban != local.end() && !ban->second.own && ban->second.payer.empty()) {
      // Imported before a restart: it counts against this origin from now.
      ban->second.payer = e->origin;
      budget.charge(e->origin);
    }
    holders[e->address].insert(e->origin);
  }
  if (applies) {
    registry.ban_until(e->address, start, end);
    std::lock_guard<std::mutex> held(lock);
    charging.erase(e->address);  // still there when the registry did not ban
  }
}

void fleet::state::apply_delete(const fleet_detail::key_parts& key, bool initial) {
  bool lift = false;
  {
    std::lock_guard<std::mutex> held(lock);
    const auto found = holders.find(key.address);
    if (found != holders.end()) {
      found->second.erase(key.origin);
      if (found->second.empty()) {
        holders.erase(found);
      }
    }
    const auto ban = local.find(key.address);
    const auto others = holders.find(key.address);
    if (ban != local.end() && ban->second.payer == key.origin && others != holders.end()) {
      // Held on by other hosts' entries: the next one pays for it.
      budget.release(key.origin);
      ban->second.payer = *others->second.begin();
      budget.charge(ban->second.payer);
    }
    // While the contents are still arriving another host's entry for the
    // address may follow; the reconcile decides then.
    lift = !initial && ban != local.end() && !ban->second.own && holders.count(key.address) == 0;
  }
  if (lift) {
    registry.lift(key.address);
  }
}

void fleet::state::reconcile() {
  std::vector<std::string> lifts;
  {
    std::lock_guard<std::mutex> held(lock);
    for (const auto& [address, ban] : local) {
      if (ban.own && own_entries.count(address) == 0) {
        queue(true, ban.e);
      } else if (!ban.own && holders.count(address) == 0) {
        lifts.push_back(address);
      }
    }
    for (const std::string& address : own_entries) {
      const auto ban = local.find(address);
      if (ban == local.end() || !ban->second.own) {
        queue(false, entry{address, 0, 0, settings.host_name});
      }
    }
    synced = true;
  }
  for (const std::string& address : lifts) {
    registry.lift(address);
  }
}

bool fleet::state::write_one(const std::string& address, const write& w) {
  const std::string key = fleet_detail::key_of(settings.host_name, address);
  natsStatus status;
  if (w.put) {
    const std::string value = fleet_detail::value_of(w.e);
    status = kvStore_Put(nullptr, connection.bucket(), key.c_str(), value.data(),
                         static_cast<int>(value.size()));
  } else {
    status = kvStore_Delete(connection.bucket(), key.c_str());
  }
  return status == NATS_OK;
}

void fleet::state::write_entries() {
  std::unique_lock<std::mutex> held(lock);
  while (!stopping) {
    wake_writer.wait_for(held, std::chrono::seconds(1),
                         [this] { return stopping || (bucket_open && !write_order.empty()); });
    if (stopping) {
      return;
    }
    if (!bucket_open || write_order.empty()) {
      continue;
    }
    const std::string address = write_order.front();
    const write w = writes.at(address);
    // Write what is true now: a ban lifted meanwhile is not put back, a ban
    // made again meanwhile is not deleted, an expired one is not written.
    const auto ban = local.find(address);
    const bool own = ban != local.end() && ban->second.own;
    const bool due = w.put ? own && w.e.expires_at > std::time(nullptr) : !own;
    bool done = true;
    if (due) {
      held.unlock();
      done = write_one(address, w);
      held.lock();
    }
    if (!done) {
      held.unlock();
      std::this_thread::sleep_for(retry_pause);
      held.lock();
      continue;
    }
    write_order.pop_front();
    if (writes.at(address).generation == w.generation) {
      writes.erase(address);
    } else {
      write_order.push_back(address);
    }
  }
}

fleet::fleet(sentrel& registry, const fleet_options& settings) {
  if (settings.servers.empty()) {
    throw std::invalid_argument("fleet: no server URL");
  }
  if (!fleet_detail::is_valid_name(settings.host_name)) {
    throw std::invalid_argument("fleet: host name \"" + printable(settings.host_name) +
                                "\" is not 1 to 64 characters from A-Z a-z 0-9 _ -");
  }
  if (!fleet_detail::is_valid_name(settings.bucket)) {
    throw std::invalid_argument("fleet: bucket name \"" + printable(settings.bucket) +
                                "\" is not 1 to 64 characters from A-Z a-z 0-9 _ -");
  }
  if (settings.longest_ban_minutes == 0) {
    throw std::invalid_argument("fleet: the longest ban must be at least one minute");
  }
  state_ = std::make_shared<state>(registry, settings);
  std::shared_ptr<state> s = state_;
  registry.set_ban_observer([s](const ban_change& change) { s->observe(change); });
  try {
    // The local bans as they stand, each own unless the ledger says it was
    // imported; changes from now on reach on_change, which waits for this.
    std::lock_guard<std::mutex> held(s->lock);
    const std::set<std::string> imported = s->ledger.load();
    std::set<std::string> still_imported;
    for (const ban_entry& ban : registry.bans()) {
      const std::string address = canonical_network(ban.address);
      if (address.empty() || !ban.source.empty()) {
        continue;  // not an address, or a blocklist's ban, which is not shared
      }
      const bool own = imported.count(address) == 0;
      s->local[address] = state::local_ban{
          own, entry{address, ban.banned_at, ban.expires_at, settings.host_name}, {}};
      if (!own) {
        still_imported.insert(address);
        registry.mark_imported(address);
      }
    }
    s->ledger.compact(still_imported);
  } catch (...) {
    registry.set_ban_observer({});
    throw;
  }
  s->watcher = std::thread([s] { s->watch(); });
  s->writer = std::thread([s] { s->write_entries(); });
}

fleet::~fleet() {
  state_->registry.set_ban_observer({});
  {
    std::lock_guard<std::mutex> held(state_->lock);
    state_->stopping = true;
  }
  state_->wake_writer.notify_all();
  state_->watcher.join();
  state_->writer.join();
}

void fleet::set_ban_observer(std::function<void(const ban_change&)> observer) {
  auto next = std::make_shared<const std::function<void(const ban_change&)>>(std::move(observer));
  std::lock_guard<std::mutex> held(state_->observer_lock);
  state_->observer = std::move(next);
}

bool fleet::synced() const {
  std::lock_guard<std::mutex> held(state_->lock);
  return state_->synced;
}

fleet_figures fleet::figures() const {
  std::lock_guard<std::mutex> held(state_->lock);
  return fleet_figures{state_->budget.figures(), state_->unreadable_keys,
                       state_->watch_lag_seconds};
}

std::size_t fleet::pending() const {
  std::lock_guard<std::mutex> held(state_->lock);
  return state_->write_order.size();
}

std::string fleet::origin_of(const std::string& address) const {
  const std::string canonical = canonical_network(address);
  std::lock_guard<std::mutex> held(state_->lock);
  const auto ban = state_->local.find(canonical);
  return ban == state_->local.end() || ban->second.own ? std::string() : ban->second.payer;
}

}  // namespace vekdor
