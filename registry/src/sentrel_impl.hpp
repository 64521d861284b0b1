// The registry's state and its workings behind vekdor::sentrel: every field,
// lock and thread-safety annotation. The public calls of sentrel forward to
// the calls of the same names here (sentrel_forwarders.cpp); their contracts
// are in vekdor/sentrel.hpp. The definitions are spread by concern: sentrel.cpp
// (construction, bans, lifts, the whitelist), commit.cpp (the group commit and
// the observer), failures.cpp, import.cpp, store.cpp, sweeper.cpp.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "block_list.hpp"
#include "common/diagnostics.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "report.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

namespace detail {
struct pending_change;  // one queued ban or lift, owned by the caller waiting for it
class failure_table;    // the failure counters by address
}  // namespace detail
namespace firewall {
class backend;
class cut_worker;
struct rule;
}  // namespace firewall
class ban_store;
class white_list;
struct network;
struct prefix_set;
class waiting_lists;

// One registry. What it owns and how it behaves is told above vekdor::sentrel;
// this is where its locks are.
//
// Locks and what they guard:
//   commit_lock     firewall_backend: held by the one thread that runs a
//                   batch, across its firewall calls
//   ban_lock        banned, by_address, queue, committing, notices, observer,
//                   *store and the store's files
//   fail_lock       failed
//   white_list_lock *whitelist
//   sweeper_lock    nothing but the sweeper's wait: the destructor wakes it
//   cutter's own    the addresses queued for cutting (firewall/include/firewall/cut_worker.hpp):
//                   held only to queue or take them, never across conntrack
// Lock order: none; no two of these locks are ever held at once. (fail
// checks the whitelist before it counts and bans after; a batch releases
// ban_lock before it takes commit_lock and takes ban_lock again after, and
// queues its cuts between the two, holding neither.)
class sentrel_impl {
 public:
  // The registry of vekdor::sentrel(settings): loads the store, reconciles
  // the firewall and starts the sweeper (vekdor/sentrel.hpp).
  explicit sentrel_impl(const options& settings);
  // Stops the sweeper and the cutter (vekdor/sentrel.hpp, ~sentrel).
  ~sentrel_impl();

  sentrel_impl(const sentrel_impl&) = delete;
  sentrel_impl& operator=(const sentrel_impl&) = delete;
  sentrel_impl(sentrel_impl&&) = delete;
  sentrel_impl& operator=(sentrel_impl&&) = delete;

  using fail_outcome = sentrel::fail_outcome;

  // The public calls, as vekdor/sentrel.hpp tells them, with the locks they
  // take or must not be called under.
  bool ban(const std::string& address) VEKDOR_EXCLUDES(commit_lock, ban_lock, white_list_lock);
  bool unban(std::size_t position) VEKDOR_EXCLUDES(commit_lock, ban_lock);
  bool is_banned(const std::string& address) VEKDOR_EXCLUDES(ban_lock);
  bool lift(const std::string& address) VEKDOR_EXCLUDES(commit_lock, ban_lock);
  std::vector<ban_entry> bans() VEKDOR_EXCLUDES(ban_lock);
  bool ban_until(const std::string& address, std::time_t banned_at, std::time_t expires_at)
      VEKDOR_EXCLUDES(commit_lock, ban_lock, white_list_lock);
  bool mark_imported(const std::string& address) VEKDOR_EXCLUDES(ban_lock);
  import_report import_list(const std::string& name, std::string_view text)
      VEKDOR_EXCLUDES(commit_lock, ban_lock, white_list_lock);
  void set_ban_observer(std::function<void(const ban_change&)> observer) VEKDOR_EXCLUDES(ban_lock);
  void add_white_list(const std::string& address) VEKDOR_EXCLUDES(white_list_lock);
  void add_white_list(const std::vector<std::string>& addresses) VEKDOR_EXCLUDES(white_list_lock);
  bool is_in_white_list(const std::string& address) VEKDOR_EXCLUDES(white_list_lock);
  bool fail(const std::string& address)
      VEKDOR_EXCLUDES(fail_lock, commit_lock, ban_lock, white_list_lock);
  std::vector<fail_outcome> fail_all(const std::vector<std::string>& addresses)
      VEKDOR_EXCLUDES(fail_lock, commit_lock, ban_lock, white_list_lock);
  bool unfail(const std::string& address) VEKDOR_EXCLUDES(fail_lock);
  const detail::line_sink& sink() const { return diagnostics; }

 private:
  friend struct sentrel_test_peer;  // tests drive the sweeper's passes directly

  using pending_change = detail::pending_change;

  // What the registry knows of one address (keyed by canonical_ip).
  struct address_state {
    std::uint64_t record = 0;          // id of its record in `banned`; 0: none
    pending_change* change = nullptr;  // its queued or running ban or lift
    std::uint64_t change_ticket = 0;   // the ticket of `change`
    bool imported = false;             // the record came through ban_until
  };

  // Appends the stored bans to `banned` and indexes them. Constructor only,
  // before the sweeper exists.
  void load_db() VEKDOR_NO_THREAD_SAFETY_ANALYSIS;

  // Hands the loaded bans to the firewall backend, which makes its rules
  // match them, and moves them from the firewall that held them when that
  // was another (firewall_switch.hpp). Constructor only.
  void reconcile_firewall(const options& settings) VEKDOR_NO_THREAD_SAFETY_ANALYSIS;
  // The firewall rules of the bans in `banned`, one per record.
  std::vector<firewall::rule> rules_in_force() const VEKDOR_REQUIRES(ban_lock);

  // ban and ban_until: bans `address` for [banned_at, expires_at).
  bool add_ban(const std::string& address, std::time_t banned_at, std::time_t expires_at,
               bool imported) VEKDOR_EXCLUDES(commit_lock, ban_lock, white_list_lock);
  // Queues `change`, waits for its batch and returns whether the firewall
  // and the store both took it; rethrows what the firewall step threw.
  bool carry(detail::mutex_lock& held, pending_change& change) VEKDOR_REQUIRES(ban_lock);
  // When a ban of its own of `name` (a canonical address) made at
  // `banned_at` ends: as long as the address's repeat series says.
  std::time_t own_expiry(const std::string& name, std::time_t banned_at) VEKDOR_REQUIRES(ban_lock);
  // Counts one failure of `name` (a canonical address); true when it reached
  // the limit (its counter is dropped then).
  bool count_failure(const std::string& name) VEKDOR_EXCLUDES(fail_lock);
  // With aggregation on, counts the failure of `address` (canonical `name`)
  // in its prefix and bans the prefix once that reaches the limit; true when
  // the prefix is banned now. Runs a firewall command only for that ban.
  bool ban_prefix_at_limit(const std::string& address, const std::string& name)
      VEKDOR_EXCLUDES(fail_lock, ban_lock, white_list_lock);
  // unban and lift: queues the lift of the record of `name` (a key of
  // by_address) and waits for it. False when the address has no record or a
  // change of its own under way. The entries of `freed` (freed_by) that the
  // lift lets in are banned under their lists in the same batch.
  bool lift_address(detail::mutex_lock& held, const std::string& name,
                    const std::vector<waiting_entry>& freed) VEKDOR_REQUIRES(ban_lock);

  // The entries lists wait for that the lifts of `gone` (canonical names)
  // may let in, less those the whitelist holds now (block_list.hpp). Takes
  // ban_lock, then white_list_lock, one at a time.
  std::vector<waiting_entry> freed_by(const std::vector<std::string>& gone)
      VEKDOR_EXCLUDES(ban_lock, white_list_lock);
  // Why `net` cannot be banned under a list now, with the bans named in
  // `lifting` taken as gone: "is inside the ban of WIDER", "holds the
  // narrower ban of X: lift it first", or "" when nothing stops it.
  std::string list_ban_blocker(const network& net,
                               const std::unordered_set<std::string_view>& lifting) const
      VEKDOR_REQUIRES(ban_lock);
  // Queues (into `changes`, named in `queued`) the ban of each of `freed`,
  // under its list, that its list other than `except` still waits for, that
  // has no record or change and that nothing stops with `lifting` gone.
  // Throws (std::bad_alloc) with the changes queued so far in `queued`.
  void queue_freed(const std::vector<waiting_entry>& freed,
                   const std::unordered_set<std::string_view>& lifting, const std::string& except,
                   std::deque<pending_change>& changes, std::vector<pending_change*>& queued)
      VEKDOR_REQUIRES(ban_lock);
  // After their batch: each of `freed_bans` (queue_freed's) that ran is its
  // list's now, no longer waited for.
  void forget_freed(const std::vector<pending_change*>& freed_bans) VEKDOR_REQUIRES(ban_lock);

  // Queues `change` for the next batch; `name` must have no change under way.
  // Throws (std::bad_alloc) with nothing queued, or queues it; a caller that
  // queues several waits for those queued before it lets an error go on.
  void enqueue(pending_change& change) VEKDOR_REQUIRES(ban_lock);
  // Waits until every one of `changes` is done, running batches itself when
  // no other thread is. Delivers the observer's notices on the way out.
  void wait_for(detail::mutex_lock& held, const std::vector<pending_change*>& changes)
      VEKDOR_REQUIRES(ban_lock);
  // Runs batches until every one of `changes` is done, then hands the role
  // on. REQUIRES: `committing` set by this thread.
  void run_batches(const std::vector<pending_change*>& changes) VEKDOR_REQUIRES(ban_lock);
  // One batch: the firewall calls, the records, the store write. Throws
  // nothing: every change ends done, an error in its `error`.
  void commit(std::vector<pending_change*>& batch) VEKDOR_REQUIRES(ban_lock);
  // Hands the rules in force (`in_force`: one flag per rule, or empty) to
  // the cutter's thread, when cutting is on; returns at once.
  void cut_connections(const std::vector<firewall::rule>& rules, const std::vector<bool>& in_force)
      VEKDOR_EXCLUDES(commit_lock, ban_lock);
  // Calls the observer for each queued notice, in order, without ban_lock
  // held; returns at once while another thread is delivering.
  void deliver_notices(detail::mutex_lock& held) VEKDOR_REQUIRES(ban_lock);

  // Removes the records of the lifted ids from `banned`, keeping the order.
  void erase_records(std::vector<std::uint64_t> ids) VEKDOR_REQUIRES(ban_lock);
  // Whether the whitelist holds `text` (an address) or any address of `net`
  // (a prefix). Takes white_list_lock.
  bool white_listed(const std::string& text, const network& net) VEKDOR_EXCLUDES(white_list_lock);
  // The state of a banned prefix wider than `net` that holds it (a ban not
  // yet expired, or one being made), or null.
  const address_state* covering_ban(const network& net) const VEKDOR_REQUIRES(ban_lock);
  // Whether a prefix inside `net` (narrower or equal) is banned or being
  // banned.
  bool holds_narrower_prefix(const network& net) const VEKDOR_REQUIRES(ban_lock);
  // Adds `name` to (or takes it from) the prefix index when it names a
  // prefix; does nothing for an address.
  void index_prefix(const std::string& name, bool add) VEKDOR_REQUIRES(ban_lock);
  // index_prefix(name, false) that throws nothing (an error is reported).
  void unindex_prefix(const std::string& name) VEKDOR_REQUIRES(ban_lock);
  // Whether record `id` (in `banned`) has reached its expiry: the sweeper
  // would lift it, and a new ban of its address renews it.
  bool has_expired(std::uint64_t id) const VEKDOR_REQUIRES(ban_lock);
  // The name of the ban that covers `net` (a wider banned prefix, as
  // covering_ban finds it), or "".
  std::string covering_name(const network& net) const VEKDOR_REQUIRES(ban_lock);
  // The position of record `id` in `banned`, or banned.size().
  std::size_t position_of(std::uint64_t id) const VEKDOR_REQUIRES(ban_lock);

  // Stores a batch's changes: its bans, the newest `added` records of
  // `banned`, appended, or with `lifted` the whole list rewritten; then the
  // repeat history of its bans. Returns whether every write succeeded.
  bool store_batch(const std::vector<pending_change*>& batch, std::size_t added, bool lifted)
      VEKDOR_REQUIRES(ban_lock);

  // Drops the counters of the oldest windows until at most `keep` are left.
  void drop_oldest_failures(std::size_t keep) VEKDOR_REQUIRES(fail_lock);

  // The sweeper's body and its two passes.
  void sweep() VEKDOR_EXCLUDES(commit_lock, ban_lock, fail_lock);
  void lift_expired_bans() VEKDOR_EXCLUDES(commit_lock, ban_lock);
  void drop_expired_failures() VEKDOR_EXCLUDES(fail_lock);
  // When the wall clock stepped back far enough that the firewall's own
  // timeouts could end a ban early (backend::timeouts_behind), gives every
  // ban in force a fresh one, holding the committer's role meanwhile.
  void keep_firewall_timeouts() VEKDOR_EXCLUDES(commit_lock, ban_lock);

  detail::mutex commit_lock;
  detail::mutex ban_lock;
  detail::mutex fail_lock;
  detail::mutex white_list_lock;

  // Says "sentrel: WHAT: REASON" through `diagnostics` (report.hpp).
  void report_error(const std::string& what, const std::exception_ptr& error) const noexcept {
    detail::report_error(diagnostics, what, error);
  }

  // Constant after construction.
  const detail::line_sink diagnostics;     // options::diagnostics (empty: standard error)
  const std::int64_t ban_seconds;          // a first ban, in seconds
  const std::int64_t longest_ban_seconds;  // the longest ban it makes itself, in seconds
  const std::uint32_t fail_window;         // a failure window, in seconds
  const std::uint32_t fail_limit;          // failures in one window that ban
  const std::size_t max_fail_counters;     // the most failure counters kept
  const unsigned ipv4_prefix_length;       // aggregation (options), cut to 32
  const unsigned ipv6_prefix_length;       // aggregation (options), cut to 128
  const std::uint32_t prefix_min_addresses;

  // The ban list in the order the bans were made or loaded, and each
  // record's id (increasing along the list).
  std::vector<_ban> banned VEKDOR_GUARDED_BY(ban_lock);
  std::vector<std::uint64_t> banned_ids VEKDOR_GUARDED_BY(ban_lock);
  std::uint64_t last_id VEKDOR_GUARDED_BY(ban_lock) = 0;
  std::unordered_map<std::string, address_state> by_address VEKDOR_GUARDED_BY(ban_lock);
  // The prefixes (not single addresses) of by_address with a record or a
  // ban being made, in order, and how many there are of each length per
  // family (0: IPv4, 1: IPv6).
  const std::unique_ptr<prefix_set> prefixes VEKDOR_PT_GUARDED_BY(ban_lock);
  std::array<std::array<std::uint32_t, 129>, 2> prefix_lengths VEKDOR_GUARDED_BY(ban_lock){};
  // What each blocklist waits for: the entries its last import skipped
  // because another list held them (registry/src/block_list.hpp).
  const std::unique_ptr<waiting_lists> lists_waiting VEKDOR_PT_GUARDED_BY(ban_lock);
  // Changes waiting for the next batch, and whether a thread is running one.
  std::vector<pending_change*> queue VEKDOR_GUARDED_BY(ban_lock);
  bool committing VEKDOR_GUARDED_BY(ban_lock) = false;
  std::uint64_t last_ticket VEKDOR_GUARDED_BY(ban_lock) = 0;
  std::condition_variable_any batch_done;  // with ban_lock
  // Changes the observer has not heard of yet, and whether a thread is
  // telling it.
  std::deque<ban_change> notices VEKDOR_GUARDED_BY(ban_lock);
  bool delivering VEKDOR_GUARDED_BY(ban_lock) = false;
  std::function<void(const ban_change&)> observer VEKDOR_GUARDED_BY(ban_lock);
  // The store's files and the repeat history, held from construction to
  // destruction.
  const std::unique_ptr<ban_store> store VEKDOR_PT_GUARDED_BY(ban_lock);
  // The firewall: called by the one thread running a batch.
  const std::unique_ptr<firewall::backend> firewall_backend VEKDOR_PT_GUARDED_BY(commit_lock);
  // Cuts new bans' open connections on its own thread; null when
  // options.cut_connections is off. Thread-safe itself, with its own lock;
  // handed a batch's addresses after the deny, with no registry lock held.
  const std::unique_ptr<firewall::cut_worker> cutter;

  // Failure counters by address, in one flat table: a flood of new
  // addresses finds and adds each in constant time, with no allocation.
  const std::unique_ptr<detail::failure_table> failed VEKDOR_PT_GUARDED_BY(fail_lock);
  // Failure counters by aggregated prefix (canonical_network text), each with
  // the distinct addresses seen in its window, at most prefix_min_addresses.
  struct prefix_fail {
    _fail counter;
    std::vector<std::string> addresses;
  };
  std::map<std::string, prefix_fail> prefix_failed VEKDOR_GUARDED_BY(fail_lock);
  // Counts one failure of `name` (canonical) in its prefix's counter;
  // returns the prefix to ban now, or "".
  std::string count_in_prefix(const std::string& name) VEKDOR_REQUIRES(fail_lock);

  // The whitelist: addresses, prefixes and other texts.
  const std::unique_ptr<white_list> whitelist VEKDOR_PT_GUARDED_BY(white_list_lock);

  std::future<void> sweeper;
  std::atomic<bool> running{true};  // false: the sweeper ends; set under sweeper_lock
  detail::mutex sweeper_lock;
  std::condition_variable_any sweeper_wake;  // with sweeper_lock
};

}  // namespace vekdor
