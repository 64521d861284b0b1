// fleet: one registry's bans shared with other hosts through a NATS
// JetStream key-value bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vekdor/export.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

// How a host reaches the bucket. Names (host, bucket) are 1 to 64 characters
// from [A-Za-z0-9_-]; the constructor refuses anything else.
struct fleet_options {
  // Server URLs as the NATS client takes them: "nats://10.0.0.5:4222",
  // "tls://nats.example.net:4222". The client fails over between them.
  std::vector<std::string> servers;
  std::string bucket = "sentrel";
  // This host's name: the prefix of its keys and the origin in its entries.
  std::string host_name;

  // Credentials, any one kind (or none): a credentials file holding a user
  // JWT and its NKey seed, a user and password, or a token.
  std::string creds_file;
  std::string user;
  std::string password;
  std::string token;

  // TLS: `tls` requires it even for nats:// URLs. `ca_file` names the CA
  // certificates the server's certificate must chain to; `cert_file`
  // and `key_file` a client certificate, when the server asks for one;
  // `tls_host_name` the name the server's certificate must carry when it is
  // not the URL's host.
  bool tls = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string tls_host_name;

  // The longest ban the registry makes, in minutes. An entry never bans
  // longer than this from its start, and a bucket the fleet creates keeps
  // entries this long; an existing bucket that keeps them for less is
  // refused.
  std::uint32_t longest_ban_minutes = 60;
  // Copies of the bucket a JetStream cluster keeps, when the fleet creates it.
  int replicas = 1;
  // What one other host may cost this one, so that a host (or whoever holds
  // its credentials) cannot ban the world on every host: at most
  // `origin_bans_per_minute` new bans a minute from one origin's entries
  // (up to that many at once, then refilled evenly over the minute) and
  // `origin_bans_held` of its bans in force here at once. Past either, its
  // entries are refused and counted (fleet::figures), not applied; an entry
  // for an address banned here already costs nothing. 0 lifts a limit.
  std::uint32_t origin_bans_per_minute = 300;
  std::uint32_t origin_bans_held = 5000;
  // A file where the fleet remembers which local bans came from other hosts,
  // so that after a restart it lifts those whose entries are gone and
  // publishes only its own. Empty: kept in memory only, and after a restart
  // every local ban counts as this host's own.
  std::string ledger_path;
  // Where the fleet's diagnostic lines go ("sentrel fleet: ...", one call a
  // line, docs/behaviour.md): the bucket it cannot reach, a watch that
  // ended, the entries it refused, a ledger it cannot write. Empty, the
  // default: the registry's sink (options::diagnostics), and so standard
  // error unless the host set one there. Called from the fleet's two
  // threads and from the threads that change the registry, possibly at
  // once: it must be thread-safe and must not block long. What it throws is
  // dropped.
  diagnostics_sink diagnostics;
};

// What the entries of one other host (an origin) have done here.
struct fleet_origin_figures {
  std::string origin;
  std::uint64_t applied = 0;    // entries that made a ban here
  std::uint64_t refused = 0;    // entries refused past the origin's budget
  std::uint64_t malformed = 0;  // entries refused as malformed
  std::size_t held = 0;         // its bans in force here now
};

struct fleet_figures {
  std::vector<fleet_origin_figures> origins;  // by name, each origin seen since the start
  std::uint64_t unreadable_keys = 0;          // entries whose key names no origin
  // The watch's lag: seconds from the bucket's creation of the latest entry
  // the watch delivered live (not the contents replayed at a (re)start) to
  // its handling here, by the server's clock against this host's (a clock
  // ahead on the server reads as 0). Nothing before the first live entry.
  std::optional<double> watch_lag_seconds;
};

// Connects `registry` to the bucket: each ban the registry makes is written
// as this host's entry and each lift deletes it; entries of other hosts are
// applied through ban_until with their own expiry (the registry checks each
// address and its whitelist), within each origin's budget, and lifted when
// deleted. Entries are untrusted: a malformed one, or one past its origin's
// budget, is refused and changes nothing; refusals are counted (figures())
// and told through the fleet's diagnostics, at most ten lines a minute.
//
// Works in the background on two threads of its own (one watching the
// bucket, one writing this host's entries); while the server cannot be
// reached the registry works on alone, and changes are written once it can.
// After each (re)start of the watch the fleet reconciles: imported bans
// whose entries are gone are lifted, own bans missing from the bucket are
// written, own entries without a local ban are deleted.
//
// The registry must outlive the fleet; the fleet sets the registry's ban
// observer and removes it again on destruction. Neither copied nor moved.
// The accessors are thread-safe.
class VEKDOR_EXPORT fleet {
 public:
  // Throws std::invalid_argument for options it cannot use (no server, an
  // invalid name, a credentials or certificate file the client refuses) and
  // std::runtime_error when the ledger cannot be opened. Does not wait for
  // the server.
  fleet(sentrel& registry, const fleet_options& settings);
  // Stops both threads (up to about a second) and closes the connection.
  ~fleet();

  fleet(const fleet&) = delete;
  fleet& operator=(const fleet&) = delete;
  fleet(fleet&&) = delete;
  fleet& operator=(fleet&&) = delete;

  // The registry has one ban observer and the fleet takes it; a host program
  // that wants to learn of bans and lifts too sets its observer here (an
  // empty function removes it). It is called after the fleet's own handling
  // of each change, under the registry's terms: on the thread that made the
  // change, with no lock held, and it must not block long.
  void set_ban_observer(std::function<void(const ban_change&)> observer);

  // Whether the watch has delivered the bucket's contents and the reconcile
  // after it has run.
  bool synced() const;
  // How many of this host's changes wait to be written.
  std::size_t pending() const;
  // What each other host's entries have done here so far.
  fleet_figures figures() const;
  // The origin whose entry made the imported ban of `address` here, or ""
  // when the ban is this host's own, unknown (imported before a restart,
  // its entry not seen again yet) or not in force.
  std::string origin_of(const std::string& address) const;

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace vekdor
