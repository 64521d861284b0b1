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
// reconcile runs nothing: ufw keeps its rules itself across restarts.
class ufw_backend final : public backend {
 public:
  // `deadline` bounds each command, as for ufw_deny.
  explicit ufw_backend(std::chrono::milliseconds deadline = default_command_deadline)
      : deadline_(deadline) {}
  std::vector<bool> deny(const std::vector<rule>& rules) override;
  std::vector<bool> allow(const std::vector<rule>& rules) override;
  void reconcile(const std::vector<rule>& rules) override;

 private:
  std::chrono::milliseconds deadline_;
};

}  // namespace vekdor::firewall
