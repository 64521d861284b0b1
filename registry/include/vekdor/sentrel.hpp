// sentrel: a registry of banned IP addresses, enforced through ufw.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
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

// Which firewall enforces the bans.
enum class firewall_kind { ufw, nftables };

// A registry's settings. Every field has a default; a host program sets the
// ones it cares about.
struct options {
  std::uint32_t ban_minutes = 60;   // how long a first ban lasts
  std::uint32_t fail_minutes = 10;  // length of a failure window
  std::uint32_t fail_limit = 5;     // failures in one window that ban (at least two count)
  std::string db_path;              // the store file
  firewall_kind firewall = firewall_kind::ufw;
  std::string nft_table = "sentrel";  // the inet table the nftables backend owns
  // Repeat offenders: the n-th ban of an address within repeat_window_minutes
  // of its previous one lasts ban_minutes * repeat_factor^(n-1) minutes,
  // capped at max_ban_minutes. repeat_factor 1 turns this off; max_ban_minutes
  // 0 means no cap.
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
};

class ban_store;

// One failure counter: when the current window opened and how many failures
// it has seen. A new counter has count 0 and no time yet.
struct _fail {
  std::time_t first_fail{};
  std::uint32_t count = 0;
};

// The ban registry. Owns the ban list, the whitelist, the failure counters,
// the store file at `db_path` and a background sweeper thread that lifts
// expired bans and drops expired counters about once a minute. A host program
// creates one and keeps it for as long as bans should be managed; it is
// neither copied nor moved.
//
// Bans become deny rules through `sudo ufw`; each firewall command takes a
// third of a second or so and never runs with ban_lock held. Addresses are
// compared byte for byte: "::1" and "0::1" are two addresses.
//
// Thread-safety: every public member may be called from any number of
// threads at once, and concurrently with the sweeper.
//
// Locks and what they guard:
//   ban_lock        banned, banning, *store and the store's files
//   fail_lock       failed
//   white_list_lock white_list
// Lock order: fail_lock may be held while white_list_lock or ban_lock is
// taken (fail bans with it held); white_list_lock and ban_lock are never
// nested in each other, and nothing takes fail_lock while holding another.
class VEKDOR_EXPORT sentrel {
 public:
  // Takes the store at `db_path` for this registry's lifetime (an exclusive
  // lock on `db_path`.lock; the path is made absolute now, so a later chdir
  // changes nothing), loads its bans (a missing store is empty; no firewall
  // command is run for loaded bans) and starts the sweeper. A ban lasts `ban_minutes`; a failure window `fail_minutes`; the
  // `fail_limit`-th failure inside a window bans the address (never the
  // first failure).
  //
  // Throws std::invalid_argument or std::out_of_range (message "stol") for a
  // malformed store line (a torn last line, without its line feed, is dropped
  // instead, with one line on stderr), and std::system_error naming the file
  // and the error when another registry holds the store, when the store or
  // its lock file exists but cannot be opened or read, or when the sweeper's
  // thread cannot be started; nothing is left running then.
  sentrel(const std::uint32_t& ban_minutes, const std::uint32_t& fail_minutes,
          const std::uint32_t& fail_limit, const std::string& db_path);

  // As above, with every setting in `settings`. The constructor above is this
  // one with ufw, no cutting of connections and no escalation.
  explicit sentrel(const options& settings);

  // Stops the sweeper (about one second, plus its last pass) and returns.
  // Lifts no ban: the store file and the firewall rules stay as they are.
  // Never throws; an error that ended the sweeper is written to stderr.
  ~sentrel();

  sentrel(const sentrel&) = delete;
  sentrel& operator=(const sentrel&) = delete;
  sentrel(sentrel&&) = delete;
  sentrel& operator=(sentrel&&) = delete;

  // Bans `address` now: inserts a deny rule ahead of every other rule of its
  // family, records the ban and rewrites the store. Returns true when the
  // firewall accepted the rule and the store was written. When either step
  // fails the ban is still recorded and stored as far as possible, and the
  // result is false.
  // Refuses whitelisted and invalid addresses: false, no command, no record.
  // An address already banned returns true at once; a caller that finds the
  // same address being banned by another thread waits for that ban, then
  // returns true. May run one firewall command. An IPv4-mapped address
  // ("::ffff:192.0.2.5") is recorded as written and denied by a rule for its
  // IPv4 address, the only rule its packets meet.
  // Takes white_list_lock, then ban_lock, never both at once and neither
  // across the command. May be called with fail_lock held.
  bool ban(const std::string& address) VEKDOR_EXCLUDES(ban_lock, white_list_lock);

  // Lifts the ban at `position` of the ban list (0 is the oldest): deletes
  // its firewall rule, removes the record and rewrites the store. Returns
  // true when both the deletion and the rewrite succeeded; the record is
  // removed even when they did not. A position past the end returns false
  // and runs nothing. Meant for the sweeper; host programs rarely have a
  // position to give. Runs one firewall command, without ban_lock held.
  bool unban(std::size_t position) VEKDOR_EXCLUDES(ban_lock);

  // Returns whether the ban list holds exactly `address`. Runs no command.
  // Takes ban_lock.
  bool is_banned(const std::string& address) VEKDOR_EXCLUDES(ban_lock);

  // Lifts the ban of `address` (any spelling of the banned address; no
  // prefixes): deletes its firewall rule, removes the record and rewrites the
  // store. Returns true when all of that succeeded; the record is removed even
  // when a step failed. An address that is not banned returns false and runs
  // nothing. May run one firewall command, without ban_lock held.
  bool lift(const std::string& address) VEKDOR_EXCLUDES(ban_lock);

  // A snapshot of the ban list in list order (oldest first), taken under
  // ban_lock. Runs no command.
  std::vector<ban_entry> bans() VEKDOR_EXCLUDES(ban_lock);

  // Bans `address` for [banned_at, expires_at), for example a ban another
  // host made. Refuses whitelisted and invalid addresses as ban does; the
  // expiry is capped at the longest ban this registry makes itself, from now;
  // no escalation. An address already banned keeps its record and returns
  // true. A ban that has already expired returns false and does nothing.
  bool ban_until(const std::string& address, std::time_t banned_at, std::time_t expires_at)
      VEKDOR_EXCLUDES(ban_lock, white_list_lock);

  // Sets the one observer (an empty function removes it). It is called after
  // each ban is in force and after each lift, on the thread that made the
  // change, with no registry lock held; it must not block long.
  void set_ban_observer(std::function<void(const ban_change&)> observer)
      VEKDOR_EXCLUDES(ban_lock);

  // Adds `address` to the whitelist unless it is there already. From then on
  // ban and fail refuse it; a ban or counter it has already is left alone.
  // The whitelist is not stored. Takes white_list_lock.
  void add_white_list(const std::string& address) VEKDOR_EXCLUDES(white_list_lock);

  // Adds each address of `addresses`, in order, as the overload above.
  void add_white_list(const std::vector<std::string>& addresses) VEKDOR_EXCLUDES(white_list_lock);

  // Returns whether the whitelist holds exactly `address`. Takes
  // white_list_lock.
  bool is_in_white_list(const std::string& address) VEKDOR_EXCLUDES(white_list_lock);

  // Counts one failed attempt by `address`. The first failure opens a window
  // of `fail_minutes`; once a window has counted `fail_limit` failures (at
  // least two), the address is banned as by ban and its counter dropped.
  // The sweeper drops counters whose window has passed.
  // Returns false only for a whitelisted address, which is not counted;
  // otherwise true, whatever the ban's result was.
  // Holds fail_lock throughout, the ban's firewall command included, so other
  // fail and unfail calls wait meanwhile.
  bool fail(const std::string& address) VEKDOR_EXCLUDES(fail_lock, ban_lock, white_list_lock);

  // Forgets the failures counted for `address`, as after a successful login.
  // Returns whether there was a counter. Takes fail_lock.
  bool unfail(const std::string& address) VEKDOR_EXCLUDES(fail_lock);

 private:
  friend struct sentrel_test_peer;  // tests drive the sweeper's passes directly

  // Appends the stored bans to `banned`. Constructor only, before the
  // sweeper exists.
  void load_db() VEKDOR_NO_THREAD_SAFETY_ANALYSIS;
  // Rewrites the store from `banned` through a temporary file and a rename,
  // so the file always holds one whole state. Returns false when any step
  // failed: the file then holds the old list, or the new one not yet
  // durably (the rename made, the directory not synced).
  bool update_db() VEKDOR_REQUIRES(ban_lock);

  // Takes `address` out of `banning` and wakes the callers waiting for it.
  void end_in_flight(const std::string& address) VEKDOR_REQUIRES(ban_lock);

  // ban and ban_until: bans `address` for [banned_at, expires_at).
  bool add_ban(const std::string& address, std::time_t banned_at, std::time_t expires_at,
               bool imported) VEKDOR_EXCLUDES(ban_lock, white_list_lock);
  // unban and lift: deletes the rule of `record`, then removes the record if
  // it is still in the list. False when either step failed or the record had
  // gone meanwhile.
  bool lift_record(const _ban& record) VEKDOR_EXCLUDES(ban_lock);
  // Calls the observer, if there is one, with no lock held.
  void notify(ban_change::kind what, const _ban& record, bool imported) VEKDOR_EXCLUDES(ban_lock);

  // Firewall commands; both refuse invalid addresses without running
  // anything, and print the runner's error when no command could be started.
  static bool ufw_ban(const std::string& address);
  static bool ufw_unban(const std::string& address);

  // The sweeper's body and its two passes.
  void sweep() VEKDOR_EXCLUDES(ban_lock, fail_lock);
  void lift_expired_bans() VEKDOR_EXCLUDES(ban_lock);
  void drop_expired_failures() VEKDOR_EXCLUDES(fail_lock);

  detail::mutex ban_lock;
  detail::mutex fail_lock;
  detail::mutex white_list_lock;

  std::int64_t ban_seconds;
  std::int64_t longest_ban_seconds;  // the longest ban this registry makes itself
  std::uint32_t fail_window;
  std::uint32_t fail_limit;

  std::vector<_ban> banned VEKDOR_GUARDED_BY(ban_lock);
  // Addresses whose ban is between its check and its record; a second caller
  // for one of them waits on ban_done instead of running a second command.
  std::vector<std::string> banning VEKDOR_GUARDED_BY(ban_lock);
  std::condition_variable_any ban_done;
  // The store's files, held from construction to destruction; used under
  // ban_lock.
  const std::unique_ptr<ban_store> store;
  std::function<void(const ban_change&)> observer VEKDOR_GUARDED_BY(ban_lock);
  std::map<std::string, _fail> failed VEKDOR_GUARDED_BY(fail_lock);
  std::vector<std::string> white_list VEKDOR_GUARDED_BY(white_list_lock);

  std::future<void> sweeper;
  std::atomic<bool> running{true};
};

}  // namespace vekdor
