// sentrel: a registry of banned IP addresses, enforced through the firewall.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vekdor/export.hpp"
#include "vekdor/mutex.hpp"
#include "vekdor/thread_annotations.hpp"

namespace vekdor {

// Returns true when `address` is exactly one IPv4 address in dotted-decimal
// form or one IPv6 address in its text form, and nothing else: no blanks, no
// prefix length, no zero byte, no scope. Only such texts ever reach a
// firewall command. Thread-safe.
VEKDOR_EXPORT bool is_valid_ip(const std::string& address);

// The address as the firewall names it: the inet_ntop text of the parsed
// address, and for an IPv4-mapped IPv6 address ("::ffff:192.0.2.5") its IPv4
// text ("192.0.2.5"). Empty for any text is_valid_ip refuses. Thread-safe.
VEKDOR_EXPORT std::string canonical_ip(const std::string& address);

// The address or prefix `text` names, as the firewall names it: for an
// address, canonical_ip; for a prefix ("203.0.113.0/24", "2001:db8::/64"),
// the inet_ntop text of its first address, "/" and the length, by the
// whitelist's rules for what is a prefix (no address bit set past the
// length, the length in plain decimal; a prefix inside ::ffff:0:0/96 is the
// IPv4 prefix it spells), and a prefix of full length (/32, /128) is its
// address. Empty for any other text. Thread-safe.
VEKDOR_EXPORT std::string canonical_network(const std::string& text);

// Returns true when `name` may name the nftables table of the kernel-set
// firewall (options::nft_table): an ASCII letter, then up to 31 ASCII
// letters, digits or underscores, and nothing else. A registry refuses any
// other name at construction; a host program can check a name it reads
// before that. Thread-safe.
VEKDOR_EXPORT bool is_valid_table_name(const std::string& name);

// Returns true when `name` may name a blocklist (sentrel::import_list): one
// to 64 ASCII letters, digits, '.', '_' or '-', the first a letter or digit.
// No path separator, blank or control byte can pass. Thread-safe.
VEKDOR_EXPORT bool is_valid_list_name(const std::string& name);

// Which firewall enforces the bans.
enum class firewall_kind { ufw, nftables };

// A registry's settings. Every field has a default; a host program sets the
// ones it cares about. Every 32-bit count of minutes is accepted: ban
// lengths are kept in 64-bit seconds, so a long ban never wraps into a
// short one (an escalated one saturates at the end of time_t), and a failure
// window longer than 2^32-1 seconds (about 136 years) is cut to that.
struct options {
  std::uint32_t ban_minutes = 60;   // how long a first ban lasts
  std::uint32_t fail_minutes = 10;  // length of a failure window
  std::uint32_t fail_limit = 5;     // failures in one window that ban (at least two count)
  std::string db_path;              // the store file
  firewall_kind firewall = firewall_kind::ufw;
  // The inet table the nftables backend owns (is_valid_table_name). One
  // registry at a time may own a table in a network namespace: a second one
  // refuses to construct. The packaged guard uses a name of its own.
  std::string nft_table = "sentrel";
  // Repeat offenders: the n-th ban of an address within repeat_window_minutes
  // of its previous one (counted from that ban's end) lasts
  // ban_minutes * repeat_factor^(n-1) minutes, capped at max_ban_minutes.
  // repeat_factor 1 turns this off; max_ban_minutes 0 means no cap. The
  // series are kept in `db_path`.history (docs/store-format.md).
  std::uint32_t repeat_factor = 1;
  std::uint32_t max_ban_minutes = 0;
  std::uint32_t repeat_window_minutes = 10080;  // 7 days
  // After a ban is in force, delete the peer's connection-tracking entries so
  // that its open connections stop too.
  bool cut_connections = true;
  // The most failure counters kept at once; past it the counters whose window
  // opened first are dropped. 0 means no counter is kept (nothing is banned
  // by fail).
  std::uint32_t max_fail_counters = 1000000;
  // Aggregation: besides each address's own counter, failures are counted
  // per prefix of this length (IPv4, IPv6; 32 and 128, the defaults, count
  // addresses only). A prefix's window that counts fail_limit failures from
  // at least prefix_min_addresses distinct addresses bans the whole prefix
  // (a ban of a prefix, as ban takes it); fewer addresses ban only the one
  // that reaches the limit itself, so one noisy host does not ban its /64.
  // prefix_min_addresses 0 or 1 bans the prefix whatever the number.
  std::uint32_t ipv4_prefix_length = 32;
  std::uint32_t ipv6_prefix_length = 128;
  std::uint32_t prefix_min_addresses = 2;
  // How long one firewall command (a ufw, nft or conntrack run) may take;
  // past it the command's process group is killed and the command counts as
  // failed. 0 means no deadline. In-process nftables calls start no command.
  std::uint32_t command_deadline_seconds = 30;
};

// One active ban as a host program sees it (seconds since the Unix epoch).
struct ban_entry {
  std::string address;  // as the caller wrote it
  std::time_t banned_at;
  std::time_t expires_at;  // the ban is lifted at the first sweep at or after this
  // The blocklist the ban came from (import_list), or "" for any other ban.
  // A list's ban never expires (expires_at is the largest time_t): it holds
  // until the list's next import no longer names it, or a lift.
  std::string source{};
};

// What a ban observer learns of one change.
struct ban_change {
  enum class kind { banned, lifted } what;
  ban_entry entry;
  bool imported;  // true when the ban came through ban_until
};

// One active ban: the address as the caller wrote it, when it was first
// made and when it ends (seconds since the Unix epoch).
struct _ban {
  std::string ip;
  std::time_t banned_at{};
  std::time_t expires_at{};
  std::string source{};  // the blocklist's name (ban_entry::source), or ""
};

// What import_list did with a blocklist.
struct import_report {
  // One line of the list that was not applied, by its number (the first
  // line is 1), its entry (cut to 64 bytes, bytes outside printable ASCII
  // as '?') and why.
  struct line_note {
    std::size_t line = 0;
    std::string entry;
    std::string why;
  };
  std::size_t entries = 0;  // distinct entries named, past duplicates and entries inside wider ones
  std::size_t added = 0;    // bans made, or taken over from a ban of the host's own or the fleet
  std::size_t lifted = 0;   // bans of this list lifted, or passed to a list waiting for
                            // them: the list no longer names them
  std::size_t kept = 0;     // bans of this list it names again, left as they were
  std::vector<line_note> malformed;  // lines that name no address or prefix: skipped
  std::vector<line_note> skipped;    // entries not applied: whitelisted, or in conflict with a ban
  bool firewall_ok = true;           // the firewall took the whole transaction
  bool store_ok = true;              // the store was rewritten with it
};

// One failure counter: when the current window opened and how many failures
// it has seen. A new counter has count 0 and no time yet.
struct _fail {
  std::time_t first_fail{};
  std::uint32_t count = 0;
};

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

// The ban registry. Owns the ban list, the whitelist, the failure counters,
// the store file at `db_path` and a background sweeper thread that lifts
// expired bans and drops expired counters about once a minute. A host program
// creates one and keeps it for as long as bans should be managed; it is
// neither copied nor moved.
//
// One address, one ban: the registry keys its bans by canonical_ip, the
// address as the firewall names it, so "2001:db8::1" and "2001:0db8::1", or
// "192.0.2.5" and "::ffff:192.0.2.5", share one record and one firewall rule.
// The record and the store line keep the text of the ban that made them; the
// firewall is given the canonical text.
//
// Bans and lifts are group-committed: a change that arrives while another
// thread is running the firewall or writing the store waits for that batch to
// end and then goes into the next one, together with every other change that
// arrived meanwhile. A batch is one firewall call for its bans, one for its
// lifts and one store write: an append of its bans (one write, one data
// sync) or, when it lifts, one rewrite. Firewall commands (a third of a
// second or so each with ufw) never run with ban_lock held; the store write
// does, since the store is the ban list's copy on disk.
//
// Thread-safety: every public member may be called from any number of
// threads at once, and concurrently with the sweeper.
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
class VEKDOR_EXPORT sentrel {
 public:
  // Takes the store at `db_path` for this registry's lifetime (an exclusive
  // lock on `db_path`.lock; the path is made absolute now, so a later chdir
  // changes nothing), loads its bans (a missing store is empty), hands them
  // to the firewall backend to reconcile (ufw: runs nothing) and starts the
  // sweeper. A ban lasts `ban_minutes`; a failure window `fail_minutes`; the
  // `fail_limit`-th failure inside a window bans the address (never the
  // first failure). Stored records of one address in two spellings load as
  // one ban: the one that expires last, at the place of the first.
  //
  // Throws std::invalid_argument or std::out_of_range (message "stol") for a
  // malformed store line (a torn last line, without its line feed, is dropped
  // instead, with one line on stderr), and std::system_error naming the file
  // and the error when another registry holds the store, when the store or
  // its lock file exists but cannot be opened or read, when another
  // registry in this network namespace owns the nftables table (the kernel
  // set: code address_in_use, the message names the table, and nothing is
  // run), when the firewall cannot be set up, or when the sweeper's thread
  // cannot be started; nothing is left running then.
  sentrel(const std::uint32_t& ban_minutes, const std::uint32_t& fail_minutes,
          const std::uint32_t& fail_limit, const std::string& db_path);

  // As above, with every setting in `settings`. The constructor above is this
  // one with ufw, no cutting of connections and no escalation.
  explicit sentrel(const options& settings);

  // Stops the sweeper (at once, after one last pass), then lets the
  // connection cutter finish the cuts already queued (each conntrack run
  // bounded by command_deadline_seconds) and returns.
  // Lifts no ban: the store file and the firewall rules stay as they are.
  // Never throws. (A sweeper pass that fails is told on stderr by the
  // sweeper itself, which goes on to its next pass.)
  ~sentrel();

  sentrel(const sentrel&) = delete;
  sentrel& operator=(const sentrel&) = delete;
  sentrel(sentrel&&) = delete;
  sentrel& operator=(sentrel&&) = delete;

  // Bans `address` now: puts a deny rule for canonical_network(address)
  // ahead of every other rule of its family, records the ban and writes the
  // store. `address` may be a prefix ("203.0.113.0/24", "2001:db8:1:2::/64",
  // by canonical_network's rules): the ban then covers every address inside
  // it. An address or prefix inside a banned prefix is banned already (true,
  // nothing run). A prefix that holds a whitelisted address, or holds a
  // narrower prefix banned or being banned, is refused (false, no command,
  // no record): lift the narrower one first. Connection cutting covers
  // single addresses only.
  // Returns true when the firewall accepted the rule and the store was
  // written. When either step fails the ban is still recorded and stored as
  // far as possible, and the result is false.
  // Refuses whitelisted and invalid addresses: false, no command, no record.
  // An address already banned (in any spelling) returns true at once, and so
  // does one whose lift is queued but not yet begun: that lift is abandoned.
  // A ban that has expired (its lift queued but not begun, or not queued
  // yet) is renewed instead: a new record with a fresh start and expiry
  // replaces it, stored and counted in the address's repeat series, and its
  // rule is put in force again (the kernel set's element gets the new
  // timeout; ufw's answer that the rule exists counts as in force). So is a
  // ban that came from elsewhere (ban_until, mark_imported): this ban takes
  // it over as the host's own, lasting to the later of its own expiry and
  // the imported one, and the observer is told of a ban that is not
  // imported.
  // A caller that finds the address being banned by another thread waits for
  // that ban and returns whether the address is banned then (false when that
  // ban threw); one that finds its lift under way waits for it, then bans.
  // May run a firewall command (for its own batch and others' changes).
  bool ban(const std::string& address) VEKDOR_EXCLUDES(commit_lock, ban_lock, white_list_lock);

  // Lifts the ban at `position` of the ban list (0 is the oldest): deletes
  // its firewall rule, removes the record and rewrites the store. Returns
  // true when both the deletion and the rewrite succeeded; the record is
  // removed even when they did not. A position past the end, or a ban whose
  // lift another caller has begun, returns false and runs nothing.
  bool unban(std::size_t position) VEKDOR_EXCLUDES(commit_lock, ban_lock);

  // Returns whether `address` (or prefix), in any spelling, is banned, by a
  // ban of its own or of a prefix that holds it: whether a rule that drops
  // it is in force as far as the registry knows. A ban past its expiry counts
  // until the sweeper lifts it (a new ban of it renews it). Runs no command.
  // Takes ban_lock.
  bool is_banned(const std::string& address) VEKDOR_EXCLUDES(ban_lock);

  // Lifts the ban of `address` (any spelling of the banned address or
  // prefix; an address inside a banned prefix is not lifted alone, lift the
  // prefix): deletes its firewall rule, removes the record and rewrites the
  // store. Returns true when all of that succeeded; the record is removed even
  // when a step failed. An address that is not banned, or whose lift another
  // caller has begun, returns false and runs nothing; so does one whose ban
  // is still being made (the address then ends banned). The whitelist does
  // not stop a lift. A list's ban that another list waits for (import_list)
  // passes to that list instead: the address stays banned under its name,
  // and the result says whether the firewall and the store took that. May run
  // a firewall command, without ban_lock held.
  bool lift(const std::string& address) VEKDOR_EXCLUDES(commit_lock, ban_lock);

  // A snapshot of the ban list in list order (oldest first), taken under
  // ban_lock. Runs no command.
  std::vector<ban_entry> bans() VEKDOR_EXCLUDES(ban_lock);

  // Bans `address` for [banned_at, expires_at), for example a ban another
  // host made. Refuses whitelisted and invalid addresses as ban does; the
  // expiry is capped at the longest ban this registry makes itself, from now,
  // and a start in the future is taken as now; no escalation. An address
  // already banned keeps its record and returns true; one whose ban has
  // expired but is not swept yet is renewed with these times, as ban renews
  // it. A ban that has already expired returns false and does nothing. The
  // ban counts as imported until ban or fail makes it the host's own.
  bool ban_until(const std::string& address, std::time_t banned_at, std::time_t expires_at)
      VEKDOR_EXCLUDES(commit_lock, ban_lock, white_list_lock);

  // Marks the ban of `address` (any spelling) as imported, as ban_until's
  // are, so that a later ban of it makes it the host's own. The store does
  // not keep where a ban came from: a program that does (the fleet, in its
  // ledger) marks its imported bans again after a restart. Returns whether
  // the address is banned. Runs no command. Takes ban_lock.
  bool mark_imported(const std::string& address) VEKDOR_EXCLUDES(ban_lock);

  // Imports the blocklist `text` under the name `name` (is_valid_list_name)
  // as one batch: one firewall transaction (the kernel set; ufw runs one
  // command per rule) and one store rewrite. The text is what administrators
  // download: one entry a line, an address or a prefix (by canonical_network's
  // rules), anything after it past a blank, '#' or ';' ignored, lines that
  // start with '#' or ';' and blank lines skipped, "\r\n" line ends taken.
  // A line that names no address or prefix, or holds a control byte, is
  // reported with its number (malformed) and skipped; no part of it is used.
  // Duplicates count once, an entry inside a wider entry of the list is
  // covered by it. The whitelist wins: an entry it holds, or a prefix
  // holding a whitelisted address, is skipped and reported.
  //
  // A list's bans never expire: they hold until an import of the same name
  // no longer names them (that import lifts them, in the same transaction
  // as its additions) or a lift. An entry already banned by the host or the
  // fleet is taken over by the list (its expiry is the list's from then
  // on); one held by another list, inside another ban, holding a narrower
  // banned prefix, or with a change of another caller under way, is skipped
  // and reported. An entry skipped because another list holds it is waited
  // for: when the holder lets it go (its import no longer names it, or a
  // lift), it passes to this list in that same batch and stays banned; the
  // first waiting list by name takes it, and a list waits only for what its
  // last import named (kept across a restart in `db_path`.waiting,
  // docs/store-format.md). An empty list lifts every ban of the name,
  // or passes it on. A list's bans are never handed to connection cutting.
  //
  // The firewall and the store see the whole import or none of it. When the
  // store's rewrite fails (store_ok false) the records stand in memory and
  // the file holds the bans as before until the next store write that
  // succeeds; a start before that puts the firewall back to match the file.
  // When the firewall refuses (firewall_ok false) the records stand, as for
  // ban, and the next start's reconcile puts them in force. Throws
  // std::invalid_argument for an invalid name (nothing done), and what the
  // firewall backend threw (no record changed). May take seconds at a
  // million entries; takes white_list_lock, then ban_lock, never together.
  import_report import_list(const std::string& name, std::string_view text)
      VEKDOR_EXCLUDES(commit_lock, ban_lock, white_list_lock);

  // Sets the one observer (an empty function removes it). It is called after
  // each ban is in force and after each lift, in the order of the changes, on
  // a thread that made a change (not always the change it hears of), with no
  // registry lock held. It may call the registry; it must not block long.
  // An exception it throws is caught and told on standard error ("sentrel:
  // the ban observer threw on the ban of ADDRESS (the change stands): ...");
  // it reaches no caller, the change stands, the next notices are still
  // delivered and the sweeper goes on.
  void set_ban_observer(std::function<void(const ban_change&)> observer) VEKDOR_EXCLUDES(ban_lock);

  // Adds `address` to the whitelist unless it is there already: an address,
  // a prefix ("10.0.0.0/8", "2001:db8::/32") or any other text, which stands
  // for itself alone (a prefix with address bits set past its length, such
  // as "10.0.0.1/8", is such a text). From then on ban and fail refuse it in
  // its exact text and, for an address, in any spelling, and every address
  // inside a prefix; a ban or counter already made is left alone. No text
  // is refused. The whitelist is not stored. Takes white_list_lock.
  void add_white_list(const std::string& address) VEKDOR_EXCLUDES(white_list_lock);

  // Adds each address of `addresses`, in order, as the overload above.
  void add_white_list(const std::vector<std::string>& addresses) VEKDOR_EXCLUDES(white_list_lock);

  // Returns whether the whitelist holds exactly `address`, an address that
  // names the same address as it does, or a prefix holding it (an
  // IPv4-mapped address as its IPv4 address). Takes white_list_lock.
  bool is_in_white_list(const std::string& address) VEKDOR_EXCLUDES(white_list_lock);

  // Counts one failed attempt by `address`. The first failure opens a window
  // of `fail_minutes`; once a window has counted `fail_limit` failures (at
  // least two), the counter is dropped and the address banned as by ban.
  // Counters are kept per address as the firewall names it. The sweeper drops
  // counters whose window has passed; when a new counter would make more than
  // max_fail_counters, the counters whose windows opened first are dropped
  // (about a sixteenth of the cap at a time).
  // Returns false only for a whitelisted address, which is not counted;
  // otherwise true, whatever the ban's result was. A text that can never be
  // banned (not an address) is not counted either.
  // Holds fail_lock only to count: the ban runs after it is released, so
  // other fail and unfail calls never wait for a firewall command.
  bool fail(const std::string& address)
      VEKDOR_EXCLUDES(fail_lock, commit_lock, ban_lock, white_list_lock);

  // What fail_all did with one failure.
  enum class fail_outcome {
    whitelisted,  // a whitelisted address: not counted
    counted,      // counted (or, for a text that is no address, nothing to count)
    banned,       // it reached the limit and banned the address, which was not banned before
  };

  // Counts one failed attempt for each of `addresses`, in order, as fail
  // does, then bans in one batch every address whose count reached the
  // limit: one firewall call and one store write for all of them, where fail
  // would make one batch each. Returns one outcome per address, in order;
  // `banned` means the ban is recorded (and stored as far as the store
  // allowed), whatever the firewall answered. An address the registry
  // already has a record or a change for goes through ban after the batch,
  // one at a time (an expired ban renewed so is `counted`: the address was
  // banned until then).
  // Throws what the firewall backend threw for the batch (no ban recorded).
  // Holds fail_lock only to count; may run a firewall command.
  std::vector<fail_outcome> fail_all(const std::vector<std::string>& addresses)
      VEKDOR_EXCLUDES(fail_lock, commit_lock, ban_lock, white_list_lock);

  // Forgets the failures counted for `address` (any spelling), as after a
  // successful login. Returns whether there was a counter. Takes fail_lock.
  bool unfail(const std::string& address) VEKDOR_EXCLUDES(fail_lock);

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
  // change of its own under way.
  bool lift_address(detail::mutex_lock& held, const std::string& name) VEKDOR_REQUIRES(ban_lock);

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

  // Constant after construction.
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
