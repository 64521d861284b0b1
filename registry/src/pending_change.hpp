// One ban or lift waiting for, or taken into, a batch of the group commit.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "vekdor/sentrel.hpp"

namespace vekdor {

// Owned by the caller that queued it, which waits until `done`; the thread
// that runs its batch fills in the results. Every field is read and written
// under ban_lock, except `record`, `name` and `what`, which are fixed before
// the change is queued.
namespace detail {

struct pending_change {
  enum class kind { ban, lift };

  pending_change(kind what, std::string name, _ban record, bool imported = false)
      : what(what), name(std::move(name)), record(std::move(record)), imported(imported) {}

  const kind what;
  const std::string name;  // canonical_ip of the address: its key in by_address
  const _ban record;       // a ban: the record to make; a lift: the record to remove
  const bool imported;     // a ban through ban_until
  // A lift: the id of the record it removes. A ban: the id of the expired
  // record it renews (replaces), or 0 for a new ban.
  std::uint64_t record_id = 0;
  std::uint64_t ticket = 0;  // set when queued
  bool running = false;      // taken into a batch: no longer abandoned by a ban
  bool done = false;
  bool firewall_ok = false;
  bool store_ok = false;
  std::exception_ptr error;  // what the firewall step threw, if it did
};

}  // namespace detail

// The key of `text` in the ban index: the address as the firewall names it,
// or, for a stored record that is no address at all, its own text (which can
// never equal an address's canonical text).
std::string index_name(const std::string& text);

}  // namespace vekdor
