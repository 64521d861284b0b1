// The registry's view of a firewall: deny and allow addresses, and make the
// firewall's own rules match the stored bans at start. Each backend (ufw
// commands, the kernel set) is one file pair behind this interface.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/diagnostics.hpp"

namespace vekdor::firewall {

// One address to deny or allow. `address` is the canonical text of the parsed
// address (canonical_ip); `expires_at` is when its ban ends (seconds since
// the Unix epoch), which a backend may use as a safety net, never earlier.
// `renews` marks a deny of an address whose ban is being renewed (its rule
// may still be in place, with an old safety-net timeout): the backend then
// counts a rule already there as in force and gives it the new expiry.
struct rule {
  std::string address;
  std::time_t expires_at;
  bool renews = false;
};

class backend {
 public:
  virtual ~backend() = default;

  // Each returns one result per rule, in order: true when that rule is now in
  // force / gone. Called by the registry from one thread at a time (the
  // registry serialises and batches).
  virtual std::vector<bool> deny(const std::vector<rule>& rules) = 0;
  virtual std::vector<bool> allow(const std::vector<rule>& rules) = 0;

  // Puts `denied` in force and takes `allowed` away, as one transaction where
  // the firewall has transactions (the kernel set: the removals first, so
  // that a prefix may replace the narrower one it holds). Returns deny's and
  // allow's results. By default deny, then allow, each only when not empty
  // (ufw: one command per rule, no transaction).
  virtual std::pair<std::vector<bool>, std::vector<bool>> change(const std::vector<rule>& denied,
                                                                 const std::vector<rule>& allowed) {
    std::pair<std::vector<bool>, std::vector<bool>> results;
    if (!denied.empty()) {
      results.first = deny(denied);
    }
    if (!allowed.empty()) {
      results.second = allow(allowed);
    }
    return results;
  }

  // At construction: make the firewall's own rules match exactly `rules`
  // (ufw: deletes only the rules of bans that were never recorded, see
  // ufw_backend; nftables: one transaction that adds the missing and
  // removes the rest). Throws std::system_error with a clear
  // message when the firewall cannot be set up at all.
  virtual void reconcile(const std::vector<rule>& rules) = 0;

  // At the registry's end, after its last change: `rules` are the bans its
  // records hold. The kernel set may leave a record of them for the next
  // start (nftables_backend::leave); ufw does nothing. Never throws for a
  // record it cannot write (said on standard error).
  virtual void leave(const std::vector<rule>& /*rules*/) {}

  // Whether rules in force may end in the firewall before their ban does:
  // the kernel set's timeouts run on a clock that does not step, and the wall
  // clock stepped back since they were given (ufw: never). Asked by the
  // sweeper at every pass, under the same serialisation as the rest.
  virtual bool timeouts_behind() const { return false; }

  // Gives every one of `rules` (each a ban in force) a fresh timeout for the
  // time it has left now; afterwards timeouts_behind is false until the
  // clock steps back again. Returns false, having said why (diagnostics()),
  // when the firewall refused. ufw: nothing to do.
  virtual bool refresh_timeouts(const std::vector<rule>& /*rules*/) { return true; }

  // Where the backend's diagnostic lines go ("sentrel: ..."; detail::tell:
  // standard error while empty). Set once, before the first call above (the
  // registry's factory does, with options::diagnostics).
  void set_diagnostics(detail::line_sink sink) { diagnostics_ = std::move(sink); }

 protected:
  const detail::line_sink& diagnostics() const { return diagnostics_; }

 private:
  detail::line_sink diagnostics_;
};

}  // namespace vekdor::firewall
