// sentrel: a registry of banned IP addresses, enforced through the firewall.
// This header is the whole public library: the class below, its settings
// (vekdor/options.hpp), what it reports (vekdor/records.hpp) and the address
// checks (vekdor/address.hpp), each of which may also be included alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vekdor/address.hpp"
#include "vekdor/export.hpp"
#include "vekdor/options.hpp"
#include "vekdor/records.hpp"

namespace vekdor {

class sentrel_impl;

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
// The locks the calls below name (ban_lock, fail_lock, white_list_lock,
// commit_lock) are the registry's own; their table and order are in
// registry/src/sentrel_impl.hpp, beside the fields they guard.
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
  // instead, with one diagnostic line, options::diagnostics), and std::system_error naming the file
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
  // Never throws. (A sweeper pass that fails is told through options::diagnostics by the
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
  bool ban(const std::string& address);

  // Lifts the ban at `position` of the ban list (0 is the oldest): deletes
  // its firewall rule, removes the record and rewrites the store. Returns
  // true when both the deletion and the rewrite succeeded; the record is
  // removed even when they did not. A position past the end, or a ban whose
  // lift another caller has begun, returns false and runs nothing.
  bool unban(std::size_t position);

  // Returns whether `address` (or prefix), in any spelling, is banned, by a
  // ban of its own or of a prefix that holds it: whether a rule that drops
  // it is in force as far as the registry knows. A ban past its expiry counts
  // until the sweeper lifts it (a new ban of it renews it). Runs no command.
  // Takes ban_lock.
  bool is_banned(const std::string& address);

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
  bool lift(const std::string& address);

  // A snapshot of the ban list in list order (oldest first), taken under
  // ban_lock. Runs no command.
  std::vector<ban_entry> bans();

  // Bans `address` for [banned_at, expires_at), for example a ban another
  // host made. Refuses whitelisted and invalid addresses as ban does; the
  // expiry is capped at the longest ban this registry makes itself, from now,
  // and a start in the future is taken as now; no escalation. An address
  // already banned keeps its record and returns true; one whose ban has
  // expired but is not swept yet is renewed with these times, as ban renews
  // it. A ban that has already expired returns false and does nothing. The
  // ban counts as imported until ban or fail makes it the host's own.
  bool ban_until(const std::string& address, std::time_t banned_at, std::time_t expires_at);

  // Marks the ban of `address` (any spelling) as imported, as ban_until's
  // are, so that a later ban of it makes it the host's own. The store does
  // not keep where a ban came from: a program that does (the fleet, in its
  // ledger) marks its imported bans again after a restart. Returns whether
  // the address is banned. Runs no command. Takes ban_lock.
  bool mark_imported(const std::string& address);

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
  import_report import_list(const std::string& name, std::string_view text);

  // Sets the one observer (an empty function removes it). It is called after
  // each ban is in force and after each lift, in the order of the changes, on
  // a thread that made a change (not always the change it hears of), with no
  // registry lock held. It may call the registry; it must not block long.
  // An exception it throws is caught and told through options::diagnostics ("sentrel:
  // the ban observer threw on the ban of ADDRESS (the change stands): ...");
  // it reaches no caller, the change stands, the next notices are still
  // delivered and the sweeper goes on.
  void set_ban_observer(std::function<void(const ban_change&)> observer);

  // Adds `address` to the whitelist unless it is there already: an address,
  // a prefix ("10.0.0.0/8", "2001:db8::/32") or any other text, which stands
  // for itself alone (a prefix with address bits set past its length, such
  // as "10.0.0.1/8", is such a text). From then on ban and fail refuse it in
  // its exact text and, for an address, in any spelling, and every address
  // inside a prefix; a ban or counter already made is left alone. No text
  // is refused. The whitelist is not stored. Takes white_list_lock.
  void add_white_list(const std::string& address);

  // Adds each address of `addresses`, in order, as the overload above.
  void add_white_list(const std::vector<std::string>& addresses);

  // Returns whether the whitelist holds exactly `address`, an address that
  // names the same address as it does, or a prefix holding it (an
  // IPv4-mapped address as its IPv4 address). Takes white_list_lock.
  bool is_in_white_list(const std::string& address);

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
  bool fail(const std::string& address);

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
  std::vector<fail_outcome> fail_all(const std::vector<std::string>& addresses);

  // Forgets the failures counted for `address` (any spelling), as after a
  // successful login. Returns whether there was a counter. Takes fail_lock.
  bool unfail(const std::string& address);

  // The sink this registry was given for its diagnostics
  // (options::diagnostics), empty when its lines go to standard error. A
  // program built on the registry hands its own lines to it, so that they go
  // where the registry's go (the fleet does). Runs nothing; thread-safe.
  diagnostics_sink diagnostics() const;

 private:
  friend struct sentrel_test_peer;  // tests drive the sweeper's passes directly

  // Every field and lock of the registry (registry/src/sentrel_impl.hpp):
  // the layout of this class is one pointer, whatever the registry holds.
  const std::unique_ptr<sentrel_impl> impl;
};

}  // namespace vekdor
