// Bans as ufw rules: one `sudo ufw` command per address.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "firewall/backend.hpp"
#include "vekdor/exec.hpp"

namespace vekdor::firewall {

// Puts a deny rule for `address` (an address or a prefix, as
// canonical_network accepts it) ahead of every other rule of its family.
// Returns true when ufw's whole answer reports the rule added; false for an
// invalid address (nothing run) or any other answer. When no command can be
// started or it runs past `deadline` (its process group is then killed),
// prints the runner's message to standard output and returns false.
// Thread-safe; takes no lock; takes about a third of a second.
bool ufw_deny(const std::string& address,
              std::chrono::milliseconds deadline = default_command_deadline);

// Deletes the deny rule for `address`; true when ufw reports it deleted.
// Otherwise as ufw_deny.
bool ufw_allow(const std::string& address,
               std::chrono::milliseconds deadline = default_command_deadline);

// Runs one ufw command per rule, in order, one at a time; a deny that renews
// a ban also counts ufw's "Skipping inserting existing rule" as in force.
// ufw keeps its rules itself across restarts, so reconcile has only one
// thing to do: undo the rules of bans that were never recorded.
//
// With a `pending_path`, a deny batch first writes there (durably, one a
// line) the addresses it bans anew, in place of the batch before (which the
// registry has recorded by then), and a lift takes its address out again.
// reconcile, at the registry's start, deletes the deny rule of each
// address it names that has no stored ban (the registry died while its
// command ran, before the ban was recorded), says so (diagnostics()), and
// empties the file. It never touches the rule of an address the file does
// not name, such as an administrator's own. Without a path, reconcile runs
// nothing.
class ufw_backend final : public backend {
 public:
  // `deadline` bounds each command, as for ufw_deny. A relative
  // `pending_path` is taken from the working directory now.
  explicit ufw_backend(std::chrono::milliseconds deadline = default_command_deadline,
                       const std::string& pending_path = {});
  std::vector<bool> deny(const std::vector<rule>& rules) override;
  std::vector<bool> allow(const std::vector<rule>& rules) override;
  void reconcile(const std::vector<rule>& rules) override;

 private:
  // Writes `pending_` to the file; says why (diagnostics()) when it cannot.
  void write_pending() const;

  std::chrono::milliseconds deadline_;
  std::string pending_path_;
  std::vector<std::string> pending_;  // what the file names: the last batch's new bans
};

}  // namespace vekdor::firewall
